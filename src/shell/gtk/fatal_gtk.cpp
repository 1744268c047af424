#include "shell/fatal.hpp"

#include <cstdio>
#include <gtk/gtk.h>

namespace qv {

void report_fatal(const std::string& text)
{
    std::fprintf(stderr, "Quorvale could not start: %s\n", text.c_str());
    std::fflush(stderr);
    if (!gtk_init_check(nullptr, nullptr))
        return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                               "Quorvale could not start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quorvale");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace qv
