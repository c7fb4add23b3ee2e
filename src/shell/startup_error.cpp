/*
 * Shows one modal error dialog without needing a running main loop, since gtk_dialog_run iterates
 * its own.
 */
#include "shell/startup_error.h"

#include <gtk/gtk.h>

namespace vorn::shell {
namespace {

constexpr const char* kStartupErrorTitle = "Vorn Desktop could not start";

}  // namespace

void ShowStartupError(const std::string& text) {
  // Unlike gtk_init, this returns false instead of ending the program without a display.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", kStartupErrorTitle);
  gtk_window_set_title(GTK_WINDOW(dialog), kStartupErrorTitle);
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "vorn-desktop");
  // Passed through "%s", so a percent sign in the text stays literal.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace vorn::shell
