/*
 * Tells the user why the program cannot start and then ends it. start_failed logs first, shows the
 * dialog if it can, writes to stderr and leaves by _exit, which runs no destructors or exit
 * handlers; hence the log and stderr are flushed by hand.
 */
#include "framework/start_failure.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "framework/main_thread.hpp"
#include "log/log.hpp"

namespace tessaro::framework {

void show_start_failure(std::string_view cause) {
  const char* product = g_get_application_name();
  std::string cause_text(cause);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s 无法启动", product ? product : "Tessaro");
  // NOTE: passed as an argument, never as the format: a path may hold "%".
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", cause_text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), product ? product : "Tessaro");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Logged and flushed before gtk_dialog_run blocks, so the record exists even if the process is
  // killed while the dialog is open.
  log::info(log::target::framework, "start failure shown to the user", {{"cause", cause_text}});
  log::flush();
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void start_failed(std::string_view message, std::string_view cause) {
  log::error(log::target::framework, "fatal", {{"error", std::string(message)}, {"cause", std::string(cause)}});
  log::flush();
  if (main_thread::is_current() && gdk_display_get_default()) show_start_failure(cause);
  // Lengths are passed because a string_view need not end in NUL.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(), static_cast<int>(cause.size()),
               cause.data());
  std::fflush(stderr);
  ::_exit(101);
}

}  // namespace tessaro::framework
