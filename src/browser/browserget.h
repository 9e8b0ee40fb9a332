#pragma once

// Downloading a headless browser when none is installed: the offer from the Chrome for
// Testing list, the download over HTTPS with its progress, and the unpacking, which happens
// in a fresh folder beside the browsers' folder and replaces it only once the executable is
// found there. One download runs at a time in the whole program.
// Thread: the blocking pool (every function here blocks).

#include "base/events.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the list and the downloads come from. The environment may point them elsewhere
// (BRAMBLETIDE_CFT_LIST, BRAMBLETIDE_CFT_STORAGE) and name the certificate authorities to
// trust (BRAMBLETIDE_CFT_CA); certificates are always checked.
struct CftSource {
    std::string list_url;
    std::string storage_prefix;
    std::string ca_file;
};
CftSource cft_source();

struct BrowserOffer {
    std::string version;
    std::string url;
    std::optional<uint64_t> size;
};

bool cft_url_ok(std::string_view url, std::string_view prefix);
// The offer in a parsed version list (before the size is asked for).
Result<BrowserOffer> cft_offer_from_list(std::string_view body, std::string_view prefix);
Result<BrowserOffer> cft_offer(CftSource const& source);

inline constexpr uint64_t DOWNLOAD_LIMIT = 524288000;
inline constexpr uint64_t UNPACK_LIMIT = 2147483648ULL;
inline constexpr size_t ENTRY_LIMIT = 20000;

// Unpacks the archive into `target` (a folder that exists).
Result<void> browser_unzip(std::filesystem::path const& archive, std::filesystem::path const& target,
    uint64_t allowance = UNPACK_LIMIT);

// The whole download: offer, transfer into browser/chromium/download.zip.part, unpacking into a
// fresh folder, the check, the swap into browser/chromium; the executable found, or the sentence.
Result<std::string> browser_get(std::filesystem::path const& data_dir, EventEmitter const& emit, CftSource const& source);
