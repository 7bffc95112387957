/*
 * Shows native GTK dialogs for the page's open, save and message commands without blocking the
 * main loop. Each show function reads its options, builds the dialog, moves the responder to the
 * heap and returns; the page's answer is sent later from the response handler. That handler owns
 * the heap data and frees it, so it must run once per dialog. Invalid options are rejected before
 * any dialog exists, which leaves nothing to clean up.
 */
#include "framework/plugins/dialog.hpp"

#include <gtk/gtk.h>

#include <filesystem>

#include "framework/app_core.hpp"
#include "framework/plugins/dialog_options.hpp"

namespace tessaro::framework {
namespace {

// Null when the window is unknown or no longer alive; GTK then shows the dialog without a parent.
GtkWindow* parent_of(const AppHandle& app, const std::string& label) {
  auto window = detail::CoreAccess::of(app)->find_window(label);
  return window && window->alive.load() ? window->gtk : nullptr;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The chooser lives until the user answers; the responder goes with it.
struct Pending {
  // Holds the reference from gtk_file_chooser_native_new. No parent widget owns a native chooser,
  // so without it the dialog would vanish; on_file_response drops it.
  GtkFileChooserNative* chooser;
  Responder responder;
  // Decides the shape of the answer: an array of paths even for one file, or a single string.
  bool multiple;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // Cancelling or closing the dialog is a normal outcome: the page gets null, not an error.
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->responder.resolve(nullptr);
  } else if (pending->multiple) {
    nlohmann::json paths = nlohmann::json::array();
    // Both the list and its strings belong to the caller, so the loop frees each string and the
    // nodes go afterwards.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    pending->responder.resolve(paths);
  } else {
    // May be null when the selection has no local path; g_free accepts null.
    gchar* file = gtk_file_chooser_get_filename(chooser);
    if (file) pending->responder.resolve(nlohmann::json(std::string(file)));
    else pending->responder.resolve(nullptr);
    g_free(file);
  }
  // Comes last because the file names are read from the chooser above.
  g_object_unref(pending->chooser);
}

void show_open(const AppHandle& app, const InvokeRequest& request, Responder responder) {
  auto options = open_dialog_options(request);
  if (!options.ok()) return responder.reject(options.error().text);
  auto action = options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Points into options, which outlives the call that uses it.
  const char* title = options->title ? options->title->c_str() : (options->directory ? "Open Folder" : "Open File");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title, parent_of(app, request.window_label), action, nullptr, nullptr);
  auto* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, options->multiple);
  gtk_file_chooser_set_local_only(files, TRUE);
  // Filters match file names, so they are left out when a folder is being picked.
  if (!options->directory) add_filters(files, options->filters);
  // A folder is opened as the starting place, while a path to a file is preselected in its own
  // folder.
  if (const auto& start = options->default_path; start && !start->empty()) {
    if (is_folder(*start)) gtk_file_chooser_set_current_folder(files, start->c_str());
    else gtk_file_chooser_set_filename(files, start->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // From here the handler is the owner; the signal is connected before the dialog is shown so that
  // no answer is missed.
  auto* pending = new Pending{chooser, std::move(responder), options->multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_save(const AppHandle& app, const InvokeRequest& request, Responder responder) {
  auto options = save_dialog_options(request);
  if (!options.ok()) return responder.reject(options.error().text);
  const char* title = options->title ? options->title->c_str() : "Save File";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, parent_of(app, request.window_label),
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  gtk_file_chooser_set_local_only(files, TRUE);
  add_filters(files, options->filters);
  // is_folder is passed in so that save_start can probe the disk; the folder and the name are
  // applied separately, as either may be absent.
  auto start = save_start(options->default_path.value_or(""), is_folder);
  if (start.folder) gtk_file_chooser_set_current_folder(files, start.folder->c_str());
  // Sets the text of the name field, so the file need not exist yet, unlike the filename call in
  // show_open.
  if (start.name) gtk_file_chooser_set_current_name(files, start.name->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // A save yields one path, so the answer is a string or null.
  auto* pending = new Pending{chooser, std::move(responder), false};
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The response code is ignored: OK and closing the window both resolve to null.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
  // GTK itself keeps a reference to a toplevel window, so it goes away through destroy, not
  // through an unref as the native chooser does.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  responder->resolve(nullptr);
}

void show_message(const AppHandle& app, const InvokeRequest& request, Responder responder) {
  auto options = message_dialog_options(request);
  if (!options.ok()) return responder.reject(options.error().text);
  // A kind other than "error" or "warning" is shown as information.
  GtkMessageType type = options->kind == "error"     ? GTK_MESSAGE_ERROR
                        : options->kind == "warning" ? GTK_MESSAGE_WARNING
                                                     : GTK_MESSAGE_INFO;
  // The message is shown as text, never as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(app, request.window_label), GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_OK, "%s", options->message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       options->title ? options->title->c_str() : app.context().config.identity.product_name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Responder(std::move(responder)));
  gtk_widget_show_all(dialog);
}

}  // namespace

// The responder is moved only in a branch that matches, so on false the caller can still use it.
// True means the dialog was started or the call rejected, not that the user has answered.
bool DialogPlugin::invoke(const AppHandle& app, std::string_view command, InvokeRequest& request,
                          Responder& responder) {
  if (command == "open") show_open(app, request, std::move(responder));
  else if (command == "save") show_save(app, request, std::move(responder));
  else if (command == "message") show_message(app, request, std::move(responder));
  else return false;
  return true;
}

}  // namespace tessaro::framework
