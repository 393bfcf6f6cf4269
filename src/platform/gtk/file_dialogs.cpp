/*
 * Shows native open and save dialogs for JSON files and reports the result through a callback.
 * Both public methods go through show(), which returns at once; onResponse() later turns the
 * answer into a FileChoice, releases the dialog and calls the completion.
 */
#include "platform/gtk/file_dialogs.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/gtk/gtk_platform.h"

namespace vobbin::platform::gtk {

namespace {

// Allocated per dialog in show() and owned by the signal connection until onResponse() takes it
// over.
struct Pending {
  std::function<void(FileChoice)> completion;
};

// The dialog's answer, on the main loop; the dialog is released here.
void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Taking ownership first frees the record on every way out.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  FileChoice choice = FileChoice::cancelled();
  if (response == GTK_RESPONSE_ACCEPT) {
    // A location without a local path (a remote share) has no file name.
    if (char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      choice = FileChoice::chosen(filename);
      g_free(filename);
    } else {
      choice = FileChoice::notLocal();
    }
  }
  // Disconnected before the record is freed, so a further response cannot reach a dangling
  // pointer.
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_object_unref(dialog);
  // Called last, when the dialog is already released, so the completion may open another one.
  if (pending->completion) pending->completion(choice);
}

void show(GtkFileChooserAction action, Window* parent, const std::string& title, const std::string& proposedName,
          std::function<void(FileChoice)> completion) {
  GtkWindow* transient = parent ? gtkWindowOf(*parent) : nullptr;
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  // The reference returned here is kept until onResponse() drops it; nothing else in this function
  // holds the dialog.
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), transient, action, save ? "保存" : "打开", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "JSON");
  gtk_file_filter_add_mime_type(filter, "application/json");
  // A file passes the filter if either rule matches, so a .json file shows even where its MIME
  // type is not recognised.
  gtk_file_filter_add_pattern(filter, "*.json");
  gtk_file_chooser_add_filter(chooser, filter);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, proposedName.c_str());
  }
  // Modal only with a parent, as there is otherwise no window to block.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), transient != nullptr);
  g_signal_connect(native, "response", G_CALLBACK(onResponse), new Pending{std::move(completion)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void GtkFileDialogs::openJsonFile(Window* parent, const std::string& title,
                                  std::function<void(FileChoice)> completion) {
  show(GTK_FILE_CHOOSER_ACTION_OPEN, parent, title, {}, std::move(completion));
}

void GtkFileDialogs::saveJsonFile(Window* parent, const std::string& title, const std::string& proposedName,
                                  std::function<void(FileChoice)> completion) {
  show(GTK_FILE_CHOOSER_ACTION_SAVE, parent, title, proposedName, std::move(completion));
}

}  // namespace vobbin::platform::gtk
