// The desktop application: the module's entry, which the program's desktop mode loads.
// It settles PATH, builds the application context on a thread of its own, builds the window
// shell with the application as its only instance, runs the setup sequence once the event loop
// is ready, and lives in the loop until the person quits.

#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/gtk_guard.h"

#include "base/applog.h"
#include "base/process.h"
#include "base/program_path.h"
#include "base/threads.h"
#include "app/app.h"
#include "shell/commands_bind.h"
#include "shell/lifecycle.h"
#include "shell/setup.h"
#include "shell/shellenv.h"
#include "web/app_config.h"
#include "web/pages.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The allocator gives each thread that allocates an arena of its own, up to eight per core,
// and every arena keeps what is freed in it. Each console has a reader, a writer and a waiter
// thread besides the runtime's workers, so with many consoles dozens of arenas each held
// their scraps. Console output is allocated under the output queue's lock anyway, so a few
// arenas cost no waiting.
//
// Blocks of 128 KiB and more get pages of their own, given back when they are freed. Left to
// itself the allocator raises that threshold each time such a block is freed, up to 32 MiB,
// and the threshold past which it gives back an arena's free top with it: after one large
// answer or read buffer had come and gone, every later one was cut from the arenas, which
// then kept their high-water mark and grew with each burst of use: about 40 MB an hour with
// eight busy consoles, against 9 with the thresholds fixed.
// A value the person set (MALLOC_*_ variables, GLIBC_TUNABLES) wins.
void tune_allocator()
{
    static constexpr int ARENAS = 4;
    static constexpr int OWN_PAGES_FROM = 128 * 1024;
    static constexpr int GIVE_BACK_FROM = 128 * 1024;
    char const* tunables = std::getenv("GLIBC_TUNABLES");
    auto set_by_person = [tunables](char const* variable, char const* tunable) {
        return std::getenv(variable) || (tunables && std::strstr(tunables, tunable));
    };
    if (!set_by_person("MALLOC_ARENA_MAX", "arena_max"))
        ::mallopt(M_ARENA_MAX, ARENAS);
    if (!set_by_person("MALLOC_MMAP_THRESHOLD_", "mmap_threshold"))
        ::mallopt(M_MMAP_THRESHOLD, OWN_PAGES_FROM);
    if (!set_by_person("MALLOC_TRIM_THRESHOLD_", "trim_threshold"))
        ::mallopt(M_TRIM_THRESHOLD, GIVE_BACK_FROM);
}

// The page's script engine collects young objects often and the whole heap only once it has
// grown to a multiple of what was live after the last full collection: up to four times on a
// machine with 16 GB or more. Terminal output the page has parsed and let go survives the
// young collections, so a console that writes for a long time, even hidden, piled up
// hundreds of MB of garbage before a full collection came. Growing to one and a half times
// what is live keeps the page's memory near what it uses. The web
// processes take their engine options from the environment they inherit; a value the person
// set wins.
void limit_script_heap_growth()
{
    ::setenv("JSC_heapGrowthMaxIncrease", "0.5", 0);
}

struct Run {
    StartInputs inputs;
    bool automation { false };
    GtkShell* shell { nullptr };
    App* app { nullptr };
    bool set_up { false };
    int failure { 0 };
};

void build_context()
{
    // The configuration and the page index are data only; building them never fails.
    (void)app_config();
    (void)page_find("/index.html");
}

void on_activate(GApplication* gapp, gpointer data)
{
    auto* run = static_cast<Run*>(data);
    if (run->set_up) {
        // A second launch of the application arrives here: it only brings the windows forward.
        single_instance_raise(*run->app);
        return;
    }
    run->set_up = true;
    g_application_hold(gapp); // hidden windows keep the application alive
    auto setup = app_setup(*run->app, run->inputs);
    if (setup.is_error()) {
        std::fprintf(stderr, "error while running Brambletide: %s\n", setup.error().sentence().c_str());
        run->failure = 1;
        g_application_quit(gapp);
    }
}

gboolean on_terminate(gpointer data)
{
    auto* run = static_cast<Run*>(data);
    run->shell->exit(0);
    return G_SOURCE_CONTINUE;
}

// A logout or a shutdown sends SIGTERM, a closed desktop session SIGHUP: the program quits as
// its Quit does, the page's pending save written first, rather than dropping it.
gboolean on_quit_signal(gpointer data, char const* signal)
{
    auto* run = static_cast<Run*>(data);
    if (!run->set_up || run->failure)
        run->shell->exit(0);
    else
        quit_on_signal(*run->app, signal);
    return G_SOURCE_CONTINUE;
}
gboolean on_sigterm(gpointer data) { return on_quit_signal(data, "SIGTERM"); }
gboolean on_sighup(gpointer data) { return on_quit_signal(data, "SIGHUP"); }

// Started by the program's own restart: the same program with the same arguments, after this
// instance has let go of its name on the session bus.
void restart_program(char** argv)
{
    std::fflush(nullptr);
    // The program that outlives the run: inside an AppImage the running binary belongs to the
    // old image's mount, and would bring back the version just replaced.
    auto program = hook_program_path();
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "error while running Brambletide: the restart failed: %s\n", std::strerror(errno));
}

int app_run(int argc, char** argv)
{
    Run run;
    for (int i = 1; i < argc; ++i) {
        run.inputs.minimized = run.inputs.minimized || std::strcmp(argv[i], "--minimized") == 0;
        run.automation = run.automation || std::strcmp(argv[i], "--automation") == 0;
    }
    // The pages' interface font is looked up while the rest starts; the first window needs it.
    ui_font_lookup_start();
    run.inputs.path_note = import_login_path();

    // The application context is built on a thread of its own with a generous stack.
    if (run_named_thread_to_end("context", 8u << 20, build_context).is_error()) {
        std::fprintf(stderr, "error while running Brambletide: the application context could not be created\n");
        return 101;
    }

    g_set_prgname("brambletide");
    g_set_application_name(app_config().product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while running Brambletide: no display to open the windows on\n");
        return 1;
    }
    // One instance per person: the first launch owns the application's name on the session
    // bus and later launches hand it their activation. Without a session bus the program still
    // runs, on its own.
    GtkApplication* gapp = gtk_application_new(app_config().identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
        std::fprintf(stderr, "Brambletide: no single instance (%s)\n", error ? error->message : "no session bus");
        g_clear_error(&error);
        g_object_unref(gapp);
        gapp = gtk_application_new(app_config().identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    }
    GtkShell shell(gapp, run.automation);
    App app(shell);
    shell.attach(&app);
    bind_all_commands(app.registry);
    run.shell = &shell;
    run.app = &app;

    g_signal_connect(gapp, "activate", G_CALLBACK((c_entry<on_activate>)), &run);
    g_unix_signal_add(SIGTERM, c_entry<on_sigterm, G_SOURCE_CONTINUE>, &run);
    g_unix_signal_add(SIGHUP, c_entry<on_sighup, G_SOURCE_CONTINUE>, &run);
    g_unix_signal_add(SIGINT, c_entry<on_terminate, G_SOURCE_CONTINUE>, &run);

    // Arguments are the program's own, not GApplication's.
    char* none[] = { argv[0], nullptr };
    int status = g_application_run(G_APPLICATION(gapp), 1, none);
    shell.loop_ended();
    if (run.set_up)
        on_app_exit(app);
    int code = run.failure ? run.failure : (status != 0 ? status : shell.exit_code());
    bool restart = shell.restart_asked();
    if (restart)
        g_object_unref(gapp); // lets go of the bus name before the new instance asks for it
    shell.release();
    std::fflush(nullptr);
    if (restart)
        restart_program(argv);
    // Detached service threads may still run; nothing of theirs needs unwinding.
    ::_exit(code);
}

}

extern "C" __attribute__((visibility("default"))) int bt_desktop_main(int argc, char** argv)
{
    // A console or a peer that goes away mid-write must never end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread of ours starts, so that every one of them shares the few arenas.
    tune_allocator();
    limit_script_heap_growth();
    // Many consoles and connections need more descriptors than the usual soft limit.
    raise_descriptor_limit();
    return app_run(argc, argv);
}
