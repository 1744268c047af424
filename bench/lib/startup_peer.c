/* The peer of the launcher's start-up: a bare WebKitGTK window of the launcher's size
 * that loads one page and ends as soon as the load has finished.
 *
 *   startup_peer URI */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static int status = 0;

static void load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data)
{
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED)
        gtk_main_quit();
}

static gboolean load_failed(WebKitWebView *view, WebKitLoadEvent event, char *uri, GError *error, gpointer data)
{
    (void)view;
    (void)event;
    (void)data;
    fprintf(stderr, "startup_peer: cannot load %s: %s\n", uri, error->message);
    status = 1;
    return FALSE; /* load-changed still reports the end of the load */
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: startup_peer URI\n");
        return 2;
    }
    if (!gtk_init_check(NULL, NULL)) {
        fprintf(stderr, "startup_peer: cannot open a display\n");
        return 1;
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 810);
    GtkWidget *view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
    g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return status;
}
