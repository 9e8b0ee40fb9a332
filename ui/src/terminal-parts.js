// The terminal widget and its add-ons: the bulk of the page's script,
// loaded apart from the page so its first paint does not wait for it.
export { Terminal } from '@xterm/xterm';
export { FitAddon } from '@xterm/addon-fit';
export { SearchAddon } from '@xterm/addon-search';
export { WebLinksAddon } from '@xterm/addon-web-links';
