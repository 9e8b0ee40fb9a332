#pragma once

// Everything done with the `tailscale` program: finding it, running it with a time limit,
// reading its status and Serve setup, setting Serve up for the gateway and taking it away.
// Answers are read from standard output alone; standard error only feeds the analysis of a
// failed set-up, so a warning there never makes Tailscale look stopped.
// Thread: any; every call but tailscale_serve_kind runs the program and blocks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TailscaleRun {
    bool ok { false };
    std::string out;
    std::string err;
    // Standard output, a line feed, then standard error; empty when the program did not start.
    std::string text() const;
};

struct TailscaleStatus {
    std::string state { "missing" };
    std::optional<std::string> address;
    std::string serve { "none" };
    std::optional<std::string> other;
    std::optional<std::string> url;
    std::optional<std::string> problem;
};

std::optional<std::filesystem::path> tailscale_bin();
TailscaleRun tailscale_run(std::filesystem::path const& program, std::vector<std::string> const& args, int limit_seconds);
// The kind word ("none", "ours", "other") and, with "other", what the HTTPS port goes to.
std::pair<std::string, std::optional<std::string>> tailscale_serve_kind(std::string const& serve_json, uint16_t port);
TailscaleStatus tailscale_status(uint16_t port);
TailscaleStatus tailscale_serve_on(uint16_t port, bool setup_wanted, bool gateway_running);
void tailscale_serve_off(uint16_t port);
// The problem word and fix address that a failed set-up's output gives.
std::pair<std::string, std::optional<std::string>> tailscale_setup_problem(std::string const& text);
