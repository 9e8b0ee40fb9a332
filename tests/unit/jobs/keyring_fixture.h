#pragma once

// A real Secret Service for one test: a private session bus (no service activation, so
// nothing on it but what the test starts) and, when asked, gnome-keyring's secrets component
// on it, unlocked with a password on its standard input (or, as on a fresh desktop, without a
// login keyring at all, or locked, as a start with the login keyring of `home` not yet
// unlocked). DBUS_SESSION_BUS_ADDRESS points at the bus while the object lives.
// Keyrings are kept in `home` when one is given, so a later keyring finds the same items.

#include "test_env.h"
#include "base/process.h"
#include "base/text.h"
#include "jobs/secrets.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

enum class WithKeyring { Yes, No, WithoutLogin, Locked };

class PrivateKeyring {
public:
    explicit PrivateKeyring(WithKeyring with, std::filesystem::path const& home = {})
    {
        auto bus = m_dir.path() / "bus";
        write_text(m_dir.path() / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
                + bus.string()
                + "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        SpawnOptions bus_options;
        bus_options.out = Stdio::Pipe;
        bus_options.new_process_group = true;
        auto daemon = spawn_process({ "dbus-daemon", "--config-file=" + (m_dir.path() / "bus.conf").string(), "--nofork",
                                        "--print-address=1" },
            bus_options);
        if (daemon.is_error())
            return;
        m_bus = daemon.release_value();
        // The bus is ready once it has printed its address.
        std::string line;
        char c;
        while (::read(m_bus->out_fd.get(), &c, 1) == 1 && c != '\n')
            line += c;
        m_address = trim(line);
        m_env_bus.emplace("DBUS_SESSION_BUS_ADDRESS", m_address.c_str());
        fs_prepare();
        m_env_runtime.emplace("XDG_RUNTIME_DIR", (m_dir.path() / "run").c_str());
        m_env_data.emplace("XDG_DATA_HOME", (home.empty() ? m_dir.path() / "data" : home).c_str());
        if (with == WithKeyring::No)
            return;
        SpawnOptions keyring_options;
        keyring_options.in = Stdio::Pipe;
        keyring_options.out = Stdio::Null;
        keyring_options.new_process_group = true;
        std::vector<std::string> argv { "gnome-keyring-daemon", "--components=secrets", "--foreground" };
        if (with == WithKeyring::Yes)
            argv.push_back("--unlock");
        auto keyring = spawn_process(argv, keyring_options);
        if (keyring.is_error())
            return;
        m_keyring = keyring.release_value();
        if (with == WithKeyring::Yes)
            (void)!::write(m_keyring->in_fd.get(), "test-password", 13);
        m_keyring->in_fd = UniqueFd();
        // Ready once the keyring answers a lookup itself rather than the bus saying no one
        // provides the Secret Service.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto answer = secret_tool_run({ "lookup", "test", "ready" }, std::nullopt);
            if (answer.kind == KeyringAnswer::Kind::NoItem || answer.kind == KeyringAnswer::Kind::Ok) {
                m_ready = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~PrivateKeyring()
    {
        m_env_bus.reset();
        for (auto* child : { &m_keyring, &m_bus }) {
            if (*child && (*child)->pid > 0) {
                ::kill(-(*child)->pid, SIGKILL);
                ::waitpid((*child)->pid, nullptr, 0);
            }
        }
    }

    bool bus_up() const { return m_bus.has_value() && !m_address.empty(); }

    // Locks the login collection with the Secret Service's own Lock call.
    bool lock()
    {
        auto ran = run_process({ "gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                   "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                   "['/org/freedesktop/secrets/collection/login']" },
            {}, std::chrono::seconds(30));
        return !ran.is_error() && ran.value().status == 0;
    }
    bool ready() const { return m_ready; }

private:
    void fs_prepare()
    {
        std::filesystem::create_directories(m_dir.path() / "run");
        std::filesystem::permissions(m_dir.path() / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(m_dir.path() / "data");
    }

    TempDir m_dir;
    std::optional<Child> m_bus;
    std::optional<Child> m_keyring;
    std::string m_address;
    bool m_ready { false };
    std::optional<ScopedEnv> m_env_bus;
    std::optional<ScopedEnv> m_env_runtime;
    std::optional<ScopedEnv> m_env_data;
};
