// The colour themes: interface colours and the sixteen terminal colours.
export const THEMES = [
  {
    id: 'signal-dark', name: 'Zoravu dark', kind: 'dark',
    ui: { bg: '#101519', side: '#141a1f', panel: '#1a2128', panel2: '#212a32', line: '#2c3640', text: '#d6dce2', strong: '#ffffff', muted: '#95a1ae', faint: '#8a96a2', accent: '#5fc9a8', accentInk: '#0c1f1a', wire: '#3a4854', working: '#e5b567', needs: '#f0766b', done: '#5fc9a8', starting: '#6ea8fe', onStatus: '#101519' },
    term: { black: '#1a2128', red: '#f0766b', green: '#8ccf7e', yellow: '#e5b567', blue: '#6ea8fe', magenta: '#c39af5', cyan: '#5fc9c9', white: '#d6dce2', brightBlack: '#66727e', brightRed: '#ff9488', brightGreen: '#a5dd98', brightYellow: '#f2cb85', brightBlue: '#93bfff', brightMagenta: '#d4b5fa', brightCyan: '#86dcdc', brightWhite: '#ffffff' },
  },
  {
    id: 'signal-light', name: 'Zoravu light', kind: 'light',
    ui: { bg: '#f3f5f6', side: '#e9edef', panel: '#f6f8f9', panel2: '#ffffff', line: '#d5dce1', text: '#1c252c', strong: '#0b1115', muted: '#4a5761', faint: '#58646f', accent: '#0b6e5c', accentInk: '#ffffff', wire: '#b9c3cb', working: '#855600', needs: '#b93226', done: '#0b6e5c', starting: '#2459b8', onStatus: '#ffffff' },
    term: { black: '#1c252c', red: '#b93226', green: '#2f7d32', yellow: '#855600', blue: '#2459b8', magenta: '#7b3fc4', cyan: '#0f7f86', white: '#5f6b76', brightBlack: '#7a8691', brightRed: '#a02a20', brightGreen: '#276b2a', brightYellow: '#6f4800', brightBlue: '#1d4a9c', brightMagenta: '#6734a8', brightCyan: '#0b6a70', brightWhite: '#3a454e' },
  },
  {
    id: 'signal-cb', name: 'Zoravu colour-blind safe', kind: 'dark',
    ui: { bg: '#101519', side: '#141a1f', panel: '#1a2128', panel2: '#212a32', line: '#2c3640', text: '#d6dce2', strong: '#ffffff', muted: '#95a1ae', faint: '#8a96a2', accent: '#6ea8fe', accentInk: '#0b1626', wire: '#3a4854', working: '#e9d36b', needs: '#ff9f43', done: '#6ea8fe', starting: '#c39af5', onStatus: '#101519' },
    term: { black: '#1a2128', red: '#ff9f43', green: '#6ea8fe', yellow: '#e5b567', blue: '#b9a2f2', magenta: '#c39af5', cyan: '#5fc9c9', white: '#d6dce2', brightBlack: '#66727e', brightRed: '#ffb872', brightGreen: '#93bfff', brightYellow: '#f2cb85', brightBlue: '#d0c0f8', brightMagenta: '#d4b5fa', brightCyan: '#86dcdc', brightWhite: '#ffffff' },
  },
  {
    id: 'signal-hc', name: 'Zoravu high contrast', kind: 'dark',
    ui: { bg: '#0a0c0e', side: '#0a0c0e', panel: '#171b20', panel2: '#262c33', line: '#7a8794', text: '#ffffff', strong: '#ffffff', muted: '#d3dae1', faint: '#b4bec8', accent: '#7ee0c1', accentInk: '#000000', wire: '#7a8794', working: '#ffd075', needs: '#ff8f85', done: '#7ee0c1', starting: '#9cc4ff', onStatus: '#000000' },
    term: { black: '#262c33', red: '#ff8f85', green: '#a5e89a', yellow: '#ffd075', blue: '#9cc4ff', magenta: '#d9bcff', cyan: '#8be4e4', white: '#ffffff', brightBlack: '#b4bec8', brightRed: '#ffb0a8', brightGreen: '#c0f2b8', brightYellow: '#ffe0a0', brightBlue: '#bcd8ff', brightMagenta: '#e8d6ff', brightCyan: '#b2f0f0', brightWhite: '#ffffff' },
  },
  {
    id: 'catppuccin-mocha', name: 'Catppuccin Mocha', kind: 'dark',
    ui: { bg: '#1e1e2e', side: '#181825', panel: '#26273a', panel2: '#313244', line: '#363a4f', text: '#cdd6f4', strong: '#ffffff', muted: '#a6adc8', faint: '#9399b2', accent: '#89b4fa', accentInk: '#11111b', wire: '#45475a', working: '#f9e2af', needs: '#f38ba8', done: '#a6e3a1', starting: '#89dceb', onStatus: '#11111b' },
    term: { black: '#45475a', red: '#f38ba8', green: '#a6e3a1', yellow: '#f9e2af', blue: '#89b4fa', magenta: '#f5c2e7', cyan: '#94e2d5', white: '#bac2de', brightBlack: '#585b70', brightRed: '#f38ba8', brightGreen: '#a6e3a1', brightYellow: '#f9e2af', brightBlue: '#89b4fa', brightMagenta: '#f5c2e7', brightCyan: '#94e2d5', brightWhite: '#a6adc8' },
  },
  {
    id: 'tokyo-night', name: 'Tokyo Night', kind: 'dark',
    ui: { bg: '#1a1b26', side: '#16161e', panel: '#1f2335', panel2: '#292e42', line: '#2f354d', text: '#c0caf5', strong: '#ffffff', muted: '#9aa5ce', faint: '#8089b3', accent: '#7aa2f7', accentInk: '#10131f', wire: '#3b4261', working: '#e0af68', needs: '#f7768e', done: '#9ece6a', starting: '#7dcfff', onStatus: '#16161e' },
    term: { black: '#15161e', red: '#f7768e', green: '#9ece6a', yellow: '#e0af68', blue: '#7aa2f7', magenta: '#bb9af7', cyan: '#7dcfff', white: '#a9b1d6', brightBlack: '#414868', brightRed: '#f7768e', brightGreen: '#9ece6a', brightYellow: '#e0af68', brightBlue: '#7aa2f7', brightMagenta: '#bb9af7', brightCyan: '#7dcfff', brightWhite: '#c0caf5' },
  },
  {
    id: 'gruvbox-dark', name: 'Gruvbox dark', kind: 'dark',
    ui: { bg: '#282828', side: '#1d2021', panel: '#32302f', panel2: '#3c3836', line: '#504945', text: '#ebdbb2', strong: '#fbf1c7', muted: '#bdae93', faint: '#a89984', accent: '#8ec07c', accentInk: '#1d2021', wire: '#504945', working: '#fabd2f', needs: '#fb4934', done: '#b8bb26', starting: '#83a598', onStatus: '#1d2021' },
    term: { black: '#282828', red: '#fb4934', green: '#98971a', yellow: '#d79921', blue: '#458588', magenta: '#b16286', cyan: '#689d6a', white: '#a89984', brightBlack: '#928374', brightRed: '#fb4934', brightGreen: '#b8bb26', brightYellow: '#fabd2f', brightBlue: '#83a598', brightMagenta: '#d3869b', brightCyan: '#8ec07c', brightWhite: '#ebdbb2' },
  },
  {
    id: 'one-dark', name: 'One Dark', kind: 'dark',
    ui: { bg: '#282c34', side: '#21252b', panel: '#2c313a', panel2: '#353b45', line: '#3e4451', text: '#abb2bf', strong: '#e6e6e6', muted: '#9da5b4', faint: '#8b93a1', accent: '#61afef', accentInk: '#1b1f27', wire: '#4b5263', working: '#e5c07b', needs: '#e06c75', done: '#98c379', starting: '#56b6c2', onStatus: '#21252b' },
    term: { black: '#3f4451', red: '#e06c75', green: '#98c379', yellow: '#e5c07b', blue: '#61afef', magenta: '#c678dd', cyan: '#56b6c2', white: '#abb2bf', brightBlack: '#4f5666', brightRed: '#e06c75', brightGreen: '#98c379', brightYellow: '#e5c07b', brightBlue: '#61afef', brightMagenta: '#c678dd', brightCyan: '#56b6c2', brightWhite: '#e6e6e6' },
  },
  {
    id: 'dracula', name: 'Dracula', kind: 'dark',
    ui: { bg: '#282a36', side: '#21222c', panel: '#2f3241', panel2: '#44475a', line: '#3a3d4d', text: '#f8f8f2', strong: '#ffffff', muted: '#b9bcd0', faint: '#9aa3cc', accent: '#bd93f9', accentInk: '#1b1c25', wire: '#4d5066', working: '#f1fa8c', needs: '#ff5555', done: '#50fa7b', starting: '#8be9fd', onStatus: '#21222c' },
    term: { black: '#21222c', red: '#ff5555', green: '#50fa7b', yellow: '#f1fa8c', blue: '#bd93f9', magenta: '#ff79c6', cyan: '#8be9fd', white: '#f8f8f2', brightBlack: '#6272a4', brightRed: '#ff6e6e', brightGreen: '#69ff94', brightYellow: '#ffffa5', brightBlue: '#d6acff', brightMagenta: '#ff92df', brightCyan: '#a4ffff', brightWhite: '#ffffff' },
  },
  {
    id: 'github-dark', name: 'GitHub Dark', kind: 'dark',
    ui: { bg: '#0d1117', side: '#151b23', panel: '#1c232c', panel2: '#262c36', line: '#30363d', text: '#e6edf3', strong: '#ffffff', muted: '#9198a1', faint: '#8b949e', accent: '#58a6ff', accentInk: '#0d1117', wire: '#3d444d', working: '#d29922', needs: '#f85149', done: '#3fb950', starting: '#58a6ff', onStatus: '#0d1117' },
    term: { black: '#484f58', red: '#ff7b72', green: '#3fb950', yellow: '#d29922', blue: '#58a6ff', magenta: '#bc8cff', cyan: '#39c5cf', white: '#b1bac4', brightBlack: '#6e7681', brightRed: '#ffa198', brightGreen: '#56d364', brightYellow: '#e3b341', brightBlue: '#79c0ff', brightMagenta: '#d2a8ff', brightCyan: '#56d4dd', brightWhite: '#ffffff' },
  },
];
