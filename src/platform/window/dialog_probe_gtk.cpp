// The dialog probe over GTK: the toplevel dialogs of this process, read and answered through
// their own widgets.
#include "platform/window/dialog_probe.h"

#include <gtk/gtk.h>

namespace vt::dialog_probe {

namespace {

std::string text_of(const gchar* s) { return s ? s : ""; }

// Only the list itself is freed: the windows stay GTK's, so these pointers are good only while the
// dialogs live. open_dialogs and answer both go through here, which makes their indexes agree.
std::vector<GtkDialog*> dialogs() {
  std::vector<GtkDialog*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) out.push_back(GTK_DIALOG(w->data));
  g_list_free(all);
  return out;
}

// The dialog's action buttons: those that give it a response.
void collect_buttons(GtkWidget* widget, gpointer data) {
  // GTK hands the callback a single pointer, so the dialog and the result travel as a pair. A
  // button with a response is not searched further; one without is searched like any other
  // container.
  auto* found = static_cast<std::pair<GtkDialog*, std::vector<GtkButton*>>*>(data);
  if (GTK_IS_BUTTON(widget) && gtk_dialog_get_response_for_widget(found->first, widget) != GTK_RESPONSE_NONE)
    found->second.push_back(GTK_BUTTON(widget));
  else if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), &collect_buttons, data);
}

std::vector<GtkButton*> buttons(GtkDialog* dialog) {
  std::pair<GtkDialog*, std::vector<GtkButton*>> found{dialog, {}};
  gtk_container_forall(GTK_CONTAINER(dialog), &collect_buttons, &found);
  return found.second;
}

std::string kind(GtkDialog* dialog) {
  if (GTK_IS_MESSAGE_DIALOG(dialog)) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "message-type", &type, nullptr);
    return type == GTK_MESSAGE_ERROR ? "error" : "message";
  }
  if (GTK_IS_FILE_CHOOSER(dialog)) {
    switch (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog))) {
      case GTK_FILE_CHOOSER_ACTION_OPEN: return "open-file";
      case GTK_FILE_CHOOSER_ACTION_SAVE: return "save-file";
      default: return "select-folder";
    }
  }
  // Still listed rather than dropped, so that every visible dialog keeps its place in the index.
  return "other";
}

Dialog describe(GtkDialog* dialog) {
  Dialog d;
  d.kind = kind(dialog);
  d.title = text_of(gtk_window_get_title(GTK_WINDOW(dialog)));
  d.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog)))
    d.parent_title = text_of(gtk_window_get_title(parent));
  if (GTK_IS_MESSAGE_DIALOG(dialog)) {
    gchar* text = nullptr;
    // g_object_get returns a copy of the string, which has to be freed here.
    g_object_get(dialog, "text", &text, nullptr);
    d.text = text_of(text);
    g_free(text);
  }
  // Labels are taken as the button stores them, mnemonic underscore included: "_Open" is listed,
  // and must be given to answer, as "_Open".
  for (GtkButton* b : buttons(dialog)) d.buttons.push_back(text_of(gtk_button_get_label(b)));
  if (GTK_IS_FILE_CHOOSER(dialog)) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f; f = f->next) {
      Filter filter;
      filter.name = text_of(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
      // The patterns as the filter keeps them, read back from its description.
      GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(f->data));
      GVariantIter* rules = nullptr;
      const gchar* name = nullptr;
      // The & borrows strings from v, so name and rule may not be used once v is released; text_of
      // copies each rule in time. The iterator is a separate allocation with its own free. A rule
      // (0, "*.json") adds "*.json".
      g_variant_get(v, "(&sa(us))", &name, &rules);
      guint32 type = 0;
      const gchar* rule = nullptr;
      while (g_variant_iter_next(rules, "(u&s)", &type, &rule))
        if (type == 0) filter.patterns.push_back(text_of(rule));  // 0: a glob pattern
      g_variant_iter_free(rules);
      g_variant_unref(v);
      d.filters.push_back(std::move(filter));
    }
    g_slist_free(filters);
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      d.selected = name;
      g_free(name);
    }
  }
  return d;
}

}  // namespace

std::vector<Dialog> open_dialogs() {
  std::vector<Dialog> out;
  for (GtkDialog* d : dialogs()) out.push_back(describe(d));
  return out;
}

std::expected<void, std::string> answer(std::size_t index, Way way, const std::string& value) {
  // The list is taken afresh, so an index from open_dialogs holds only while no dialog opens or
  // closes in between.
  const auto all = dialogs();
  if (index >= all.size()) return std::unexpected("no dialog " + std::to_string(index));
  GtkDialog* dialog = all[index];
  switch (way) {
    case Way::close:
      // Only a request: GTK delivers it from the main loop, so the dialog can still be listed when
      // this returns.
      gtk_window_close(GTK_WINDOW(dialog));
      return {};
    case Way::choose:
      if (!GTK_IS_FILE_CHOOSER(dialog)) return std::unexpected("not a file chooser");
      // This sets the selection and leaves the dialog open; accepting it takes a second call with
      // Way::button.
      if (!gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), value.c_str()))
        return std::unexpected("the chooser refused " + value);
      return {};
    case Way::button:
      for (GtkButton* b : buttons(dialog))
        if (text_of(gtk_button_get_label(b)) == value) {
          // The click's handlers run inside this call and may destroy the dialog, so the button
          // list is not touched again afterwards.
          gtk_button_clicked(b);
          return {};
        }
      return std::unexpected("no button " + value);
  }
  return std::unexpected("no such way");
}

}  // namespace vt::dialog_probe
