/* The demo game: a window that says the game is running, then closes by itself.
 *
 * quorvale-demo-game [--seconds N]
 *
 * The launcher passes no arguments, so tests shorten the game's life through the
 * environment instead: QV_DEMO_GAME_SECONDS=N.
 *
 * The launcher starts the game with its standard streams on /dev/null, so the game
 * notes each start, as one line "started <seconds since 1970>.<ms> pid <pid> cwd <working
 * folder>", in a log file that tests and benchmarks can watch: $QV_DEMO_GAME_LOG, else
 * $XDG_STATE_HOME/quorvale-demo-game/runs.log. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char *css =
    "window.qv-game { background: radial-gradient(ellipse at center, #2a2119 0%, #120f0c 70%); }"
    ".qv-title { color: #e8b04a; font-size: 34px; font-weight: bold; letter-spacing: 6px; }"
    ".qv-status { color: #f1e6d2; font-size: 18px; }"
    ".qv-countdown { color: #8f8474; font-size: 13px; }"
    ".qv-rule { background: #6b4a1f; min-height: 2px; min-width: 220px; }";

struct game {
    GtkLabel *countdown;
    int seconds_left;
};

static int mkdirs(char *path)
{
    for (char *p = path + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        int rc = mkdir(path, 0700);
        *p = '/';
        if (rc != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

static char *log_path(void)
{
    const char *explicit_path = getenv("QV_DEMO_GAME_LOG");
    if (explicit_path && *explicit_path)
        return g_strdup(explicit_path);
    const char *state = getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return g_build_filename(state, "quorvale-demo-game", "runs.log", NULL);
    return g_build_filename(g_get_home_dir(), ".local", "state", "quorvale-demo-game", "runs.log", NULL);
}

/* One write(2) on an O_APPEND descriptor: starts that race each other never
 * interleave their lines, and nothing sits in a buffer if the game is killed. */
static void note_start(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    /* The working folder shows whether the game was started in its own folder, where a
     * game finds the data it reads by relative paths. */
    char *folder = g_get_current_dir();
    char *line = g_strdup_printf("started %lld.%03ld pid %ld cwd %s\n", (long long)now.tv_sec,
                                 now.tv_nsec / 1000000, (long)getpid(), folder);
    g_free(folder);
    size_t n = strlen(line);

    char *path = log_path();
    if (mkdirs(path) == 0) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (write(fd, line, n) != (ssize_t)n)
                fprintf(stderr, "quorvale-demo-game: short write to %s\n", path);
            close(fd);
        } else {
            fprintf(stderr, "quorvale-demo-game: cannot open %s: %s\n", path, strerror(errno));
        }
    }
    g_free(path);
    g_free(line);
}

static void show_countdown(struct game *game)
{
    char text[64];
    snprintf(text, sizeof text, "This demo closes by itself in %d s", game->seconds_left);
    gtk_label_set_text(game->countdown, text);
}

static gboolean tick(gpointer data)
{
    struct game *game = data;
    if (--game->seconds_left <= 0) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    show_countdown(game);
    return G_SOURCE_CONTINUE;
}

static GtkWidget *styled_label(const char *text, const char *style_class)
{
    GtkWidget *label = gtk_label_new(text);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    return label;
}

static int parse_count(const char *value, int *seconds)
{
    char *end;
    long n = strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || n < 1 || n > 3600)
        return -1;
    *seconds = (int)n;
    return 0;
}

static int parse_seconds(int argc, char **argv, int *seconds)
{
    const char *from_env = getenv("QV_DEMO_GAME_SECONDS");
    if (from_env && *from_env && parse_count(from_env, seconds) != 0)
        return -1;
    for (int i = 1; i < argc; ++i) {
        const char *value = NULL;
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            value = argv[++i];
        else if (strncmp(argv[i], "--seconds=", 10) == 0)
            value = argv[i] + 10;
        else
            return -1;
        if (parse_count(value, seconds) != 0)
            return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    note_start();

    int seconds = 4;
    if (parse_seconds(argc, argv, &seconds) != 0) {
        fprintf(stderr, "usage: quorvale-demo-game [--seconds N]   (N, or $QV_DEMO_GAME_SECONDS, from 1 to 3600)\n");
        return 2;
    }
    if (!gtk_init_check(NULL, NULL)) {
        fprintf(stderr, "quorvale-demo-game: cannot open a display\n");
        return 1;
    }

    GtkCssProvider *provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, NULL);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quorvale");
    gtk_window_set_default_size(GTK_WINDOW(window), 720, 405);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "qv-game");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget *rule = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(rule), "qv-rule");
    gtk_widget_set_halign(rule, GTK_ALIGN_CENTER);

    struct game game = {.seconds_left = seconds};
    game.countdown = GTK_LABEL(styled_label("", "qv-countdown"));
    show_countdown(&game);

    gtk_box_pack_start(GTK_BOX(box), styled_label("QUORVALE", "qv-title"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), rule, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), styled_label("The game is running", "qv-status"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(game.countdown), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    g_timeout_add_seconds(1, tick, &game);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
