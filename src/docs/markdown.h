#pragma once

// Markdown to an HTML fragment that a page may insert as it is: the Markdown is parsed with
// the GitHub extensions, written as HTML by our own renderer, and then rebuilt from a real
// HTML parse under an allow-list of elements, attributes and address schemes.
// Thread: any; the allow-list is built once per process and only read afterwards.

#include <optional>
#include <string>
#include <string_view>

// The sanitised HTML of a Markdown text. Never fails; empty text gives an empty fragment.
std::string markdown_to_html(std::string_view markdown);

// The renderer's HTML before sanitising (the bench compares the two stages).
std::string markdown_render_raw(std::string_view markdown);

// Any HTML rebuilt under the allow-list, parsed as the content of a div.
std::string html_sanitize(std::string_view html);

// What the attribute filter does with one attribute: keep it (nullopt in `value` and
// `drop` false), replace its value, or drop it.
struct AttributeVerdict {
    bool drop { false };
    std::optional<std::string> value;
};
AttributeVerdict html_attribute_filter(std::string_view element, std::string_view attribute, std::string_view value);

// Whether an href or src value may stay: a relative address, or an absolute one whose scheme
// is http, https or mailto. The scheme is read the way a browser reads it (leading and
// trailing blanks and control characters, and every tab and line break, removed first).
bool html_address_allowed(std::string_view value);
