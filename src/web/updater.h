#pragma once

// The updater: the feed named in the configuration says which version is current and where its
// file is; a file is accepted only when its minisign signature verifies against the configured
// public key, and only then replaces the running program.
// Thread: any; every call that touches the network blocks.

#include "base/json.h"
#include "base/result.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct UpdaterConfig;

// Told of a download's progress: {"event": "Started", "data": {"contentLength": n or null}},
// {"event": "Progress", "data": {"chunkLength": n}} and {"event": "Finished", "data": null}.
// Called on the downloading thread.
using UpdateProgress = std::function<void(Json const&)>;

struct UpdateOffer {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature; // base64 of the signature file's text
};

// -1, 0 or 1 comparing dotted version numbers ("0.24.0" < "0.24.1" < "0.25"); a pre-release
// suffix ("-beta") sorts before the same version without one.
int version_compare(std::string_view a, std::string_view b);

// The offer of a feed document for this platform when its version is newer than `current`;
// nothing when it is not newer; an error sentence when the document is not a feed.
Result<std::optional<UpdateOffer>> update_offer_from_feed(Json const& feed, std::string_view current,
    std::string_view platform = "linux-x86_64");

// Checks `data` against a minisign signature. `public_key` is the base64 text of the key file
// (comment line and key line); `signature` the base64 text of the signature file. Both the
// signature of the data and the global signature over the trusted comment must verify.
Result<void> minisign_verify(std::string_view public_key, std::string_view signature, std::string_view data);

// The configured feed's offer, if any.
Result<std::optional<UpdateOffer>> update_check();
// The same against the given settings (feeds, key and trusted roots), for `current`.
Result<std::optional<UpdateOffer>> update_check_with(UpdaterConfig const& config, std::string_view current);

// Downloads the offer's file and verifies it; the verified bytes.
Result<std::string> update_download(UpdateOffer const& offer, UpdateProgress const& progress = {});
Result<std::string> update_download_with(UpdaterConfig const& config, UpdateOffer const& offer,
    UpdateProgress const& progress = {});

// How this installation is updated: "appimage" when it runs as an AppImage (the updater
// replaces that file), else "package" (the system's package manager updates it).
std::string update_installer();

// Replaces the program file (the AppImage named by APPIMAGE) with verified bytes.
Result<void> update_install(std::string const& verified);

// The updater's steps as the pages ask for them: check, download, install, or download and
// install. It remembers the offer last checked and the file last downloaded and verified, so
// each step needs the one before it; a new check forgets the verified file. The network and
// the file work are the three functions given (the real ones by default).
// Thread: any; run() blocks for as long as its step's work does.
class UpdateFlow {
public:
    struct Steps {
        std::function<Result<std::optional<UpdateOffer>>()> check = update_check;
        std::function<Result<std::string>(UpdateOffer const&, UpdateProgress const&)> download = update_download;
        std::function<Result<void>(std::string const&)> install = update_install;
    };

    UpdateFlow() = default;
    explicit UpdateFlow(Steps steps)
        : m_steps(std::move(steps))
    {
    }

    // True for the operations run() knows: "updater:check", "updater:download",
    // "updater:install", "updater:download_and_install".
    static bool knows(std::string_view operation);

    // Runs one operation; its answer is the offer ({"version", "notes", "date", "installer"})
    // or null for a check, null for the others. A download reports its progress.
    Result<Json> run(std::string_view operation, UpdateProgress const& progress = {});

private:
    Steps m_steps;
    std::mutex m_mutex;
    std::optional<UpdateOffer> m_offer;
    std::optional<std::string> m_verified;
};
