/*
 * Runs the `tailscale` command as a child process and turns what it prints into a TailscaleStatus.
 * A status query finds the program, asks for the JSON status, and asks for the Serve setup only
 * once the state is "ready". Switching Serve on reads the status, runs the set-up command and
 * reads the status again; that second reading decides success, and the command's output is
 * searched for a cause only when it fails. No state is kept between calls, so each one finds the
 * program and asks anew.
 */
#include "phone/tailscale.h"

#include "base/applog.h"
#include "base/json.h"
#include "base/process.h"
#include "phone/address.h"
#include "phone/phone_text.h"

#include <cstdlib>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Tailscale's published sign-in service, the start of every fix address it prints.
constexpr std::string_view LOGIN_PREFIX = "https://login.tailscale.com/";
static_assert(LOGIN_PREFIX.size() == 28);

std::string utf8_replaced(std::string const& bytes)
{
    return from_code_points(code_points(bytes));
}

// Gives nullopt alike for a value that is no object, a missing key and a member that is not a
// string, so callers may pass parsed JSON of any shape.
std::optional<std::string> text_member(Json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}

std::string TailscaleRun::text() const
{
    return out + "\n" + err;
}

std::optional<fs::path> tailscale_bin()
{
    if (char const* path = std::getenv("PATH")) {
        std::string_view rest(path);
        // Walks the list by cutting off one entry per round: "/a::/b" gives "/a", an empty entry
        // that is skipped, then "/b". The last entry has no colon after it, which ends the loop.
        while (true) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            if (!dir.empty()) {
                auto candidate = fs::path(std::string(dir)) / "tailscale";
                struct stat st;
                if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
            }
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Reached when PATH is unset or holds no match.
    for (char const* fixed : { "/usr/bin/tailscale", "/usr/sbin/tailscale", "/snap/bin/tailscale" }) {
        struct stat st;
        if (::stat(fixed, &st) == 0 && S_ISREG(st.st_mode))
            return fs::path(fixed);
    }
    return std::nullopt;
}

// A program that does not start gives the default result: ok is false and both texts are empty.
TailscaleRun tailscale_run(fs::path const& program, std::vector<std::string> const& args, int limit_seconds)
{
    std::vector<std::string> argv { program.string() };
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.new_process_group = true;
    auto done = run_process(argv, options, std::chrono::seconds(limit_seconds));
    TailscaleRun run;
    if (done.is_error())
        return run;
    auto const& f = done.value();
    // The output is kept even when ok is false, because tailscale_serve_on looks in it for the
    // cause.
    run.ok = !f.timed_out && f.signal == 0 && f.status == 0;
    run.out = utf8_replaced(f.out);
    run.err = utf8_replaced(f.err);
    return run;
}

std::pair<std::string, std::optional<std::string>> tailscale_serve_kind(std::string const& serve_json, uint16_t port)
{
    auto value = json_parse_bounded(serve_json);
    if (!value || !value->is_object())
        return { "none", std::nullopt };
    auto web = value->find("Web");
    if (web == value->end() || !web->is_object() || web->empty())
        return { "none", std::nullopt };
    for (auto const& [key, entry] : web->items()) {
        if (key.size() < 4 || !key.ends_with(":443") || !entry.is_object())
            continue;
        auto handlers = entry.find("Handlers");
        if (handlers == entry.end() || !handlers->is_object())
            continue;
        auto root = handlers->find("/");
        if (root == handlers->end() || !root->is_object())
            continue;
        std::optional<std::string> target = text_member(*root, "Proxy");
        if (!target)
            target = text_member(*root, "Path");
        if (!target && text_member(*root, "Text"))
            target = "a fixed text";
        if (!target)
            continue;
        // Trailing slashes are dropped for the comparison only; the answer for "other" keeps them.
        std::string bare = *target;
        while (!bare.empty() && bare.back() == '/')
            bare.pop_back();
        auto p = std::to_string(port);
        if (bare == "http://127.0.0.1:" + p || bare == "http://localhost:" + p || bare == "127.0.0.1:" + p)
            return { "ours", std::nullopt };
        // Cut by code points, not bytes, so a character of several bytes is not split at the limit
        // of 80.
        return { "other", from_code_points([&] {
                     auto cps = code_points(*target);
                     if (cps.size() > 80)
                         cps.resize(80);
                     return cps;
                 }()) };
    }
    return { "none", std::nullopt };
}

// Blocks for up to two runs of six seconds each. The state stays "missing" only when no program
// was found.
TailscaleStatus tailscale_status(uint16_t port)
{
    TailscaleStatus status;
    auto bin = tailscale_bin();
    if (!bin)
        return status;
    auto run = tailscale_run(*bin, { "status", "--json" }, 6);
    // The exit status is not looked at: output that parses is used, anything else means "stopped".
    auto value = json_parse_bounded(run.out);
    if (!value) {
        status.state = "stopped";
        return status;
    }
    std::optional<std::string> signin;
    if (auto auth = text_member(*value, "AuthURL"); auth && auth->starts_with("https://"))
        signin = auth;
    std::string dns;
    if (value->is_object()) {
        auto self = value->find("Self");
        if (self != value->end())
            dns = text_member(*self, "DNSName").value_or("");
    }
    // "pc.example.ts.net." becomes "pc.example.ts.net". A name with no dot left inside it is not
    // taken as an address.
    while (!dns.empty() && dns.back() == '.')
        dns.pop_back();
    std::optional<std::string> address;
    if (dns.find('.') != std::string::npos) {
        auto normal = phone_address_normalize(dns);
        if (!normal.empty())
            address = normal;
    }
    auto backend = text_member(*value, "BackendState");
    // A missing BackendState equals none of these words and ends as "stopped", as does "Running"
    // without a usable address. "ready" therefore implies that an address is set.
    if (backend == "NeedsLogin" || backend == "NeedsMachineAuth")
        status.state = "signin";
    else if (backend == "Running" && address)
        status.state = "ready";
    else
        status.state = "stopped";
    if (status.state == "ready") {
        status.address = address;
        auto serve = tailscale_run(*bin, { "serve", "status", "--json" }, 6);
        auto [kind, other] = tailscale_serve_kind(serve.out, port);
        status.serve = kind;
        status.other = other;
    } else {
        status.url = signin;
    }
    return status;
}

// Looks for a sign-in address first, since it is the most exact answer, and falls back to telling
// words. The order matters: a text with "https", "enable" and "denied" gives "https", not
// "rights".
std::pair<std::string, std::optional<std::string>> tailscale_setup_problem(std::string const& text)
{
    std::string piece;
    auto points = code_points(text);
    std::vector<std::string> pieces;
    std::vector<uint32_t> current;
    for (auto cp : points) {
        if (is_unicode_space(cp)) {
            if (!current.empty())
                pieces.push_back(from_code_points(current));
            current.clear();
        } else {
            current.push_back(cp);
        }
    }
    if (!current.empty())
        pieces.push_back(from_code_points(current));
    for (auto& p : pieces) {
        if (p.size() >= LOGIN_PREFIX.size() && p.starts_with(LOGIN_PREFIX)) {
            while (!p.empty() && (p.back() == ')' || p.back() == ',' || p.back() == '.'))
                p.pop_back();
            return { "https", p };
        }
    }
    auto lower = ascii_lower(text);
    auto has = [&](char const* word) { return lower.find(word) != std::string::npos; };
    if (has("not enabled on your tailnet") || (has("https") && has("enable")))
        return { "https", std::nullopt };
    if (has("denied") || has("operator") || has("sudo"))
        return { "rights", std::nullopt };
    return { "failed", std::nullopt };
}

TailscaleStatus tailscale_serve_on(uint16_t port, bool setup_wanted, bool gateway_running)
{
    auto first = tailscale_status(port);
    // Serve must be "none" here, so a setup that leads elsewhere is reported and not replaced.
    if (!setup_wanted || !gateway_running || first.state != "ready" || first.serve != "none")
        return first;
    auto bin = tailscale_bin();
    if (!bin)
        return first;
    auto run = tailscale_run(*bin, { "serve", "--bg", std::to_string(port) }, 8);
    auto second = tailscale_status(port);
    if (second.serve == "ours") {
        app_log("INFO", "phone: Tailscale Serve now hands this computer's address to the gateway");
        return second;
    }
    auto [problem, fix] = tailscale_setup_problem(run.text());
    app_log("WARN", fmt::format("phone: Tailscale Serve could not be set up ({}, ended well: {})", problem, run.ok ? "true" : "false"));
    second.problem = problem;
    // Overwrites the sign-in address from the status, also with nullopt when the output named no
    // address.
    second.url = fix;
    return second;
}

void tailscale_serve_off(uint16_t port)
{
    auto bin = tailscale_bin();
    if (!bin)
        return;
    auto query = tailscale_run(*bin, { "serve", "status", "--json" }, 6);
    // Only a setup that leads to this port is removed, so the port must be the one Serve was set
    // up with.
    if (tailscale_serve_kind(query.out, port).first != "ours")
        return;
    auto removal = tailscale_run(*bin, { "serve", "--https=443", "off" }, 8);
    app_log("INFO", fmt::format("phone: Tailscale Serve setup removed ({})", removal.ok ? "done" : "it did not confirm"));
}
