#include <gtk/gtk.h>
#include <string.h>

#include <array>

#include "cmd/tarnex-app/secret_clipboard.h"

namespace tarn::app {
namespace {

enum Target : guint { kText, kPasswordHint };

constexpr const char kPasswordHintTarget[] = "x-kde-passwordManagerHint";

}  // namespace

struct SecretClipboard::State {
  std::chrono::milliseconds clear_after;
  GtkClipboard* clipboard = nullptr;
  // Whether the selection is still ours: GTK calls Lost when it is not.
  bool owned = false;
  std::string text;
  guint timer = 0;

  void Wipe() {
    explicit_bzero(text.data(), text.size());
    text.clear();
  }

  static void Get(GtkClipboard*, GtkSelectionData* data, guint target, gpointer self) {
    auto* s = static_cast<State*>(self);
    if (target == kPasswordHint) {
      static constexpr char kSecret[] = "secret";
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(kSecret), sizeof(kSecret) - 1);
      return;
    }
    gtk_selection_data_set_text(data, s->text.data(), static_cast<gint>(s->text.size()));
  }

  // GTK calls this when the selection is no longer ours: another program copied, we copied
  // again, or we gave it up.
  static void Lost(GtkClipboard*, gpointer self) {
    auto* s = static_cast<State*>(self);
    s->owned = false;
    s->Wipe();
  }

  static gboolean Clear(gpointer self) {
    auto* s = static_cast<State*>(self);
    s->timer = 0;
    if (s->owned) gtk_clipboard_clear(s->clipboard);
    return G_SOURCE_REMOVE;
  }

  void CancelClear() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
  }
};

SecretClipboard::SecretClipboard(std::chrono::milliseconds clear_after)
    : state_(std::make_unique<State>()) {
  state_->clear_after = clear_after;
  state_->clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

SecretClipboard::~SecretClipboard() {
  state_->CancelClear();
  if (state_->owned) gtk_clipboard_clear(state_->clipboard);
  state_->Wipe();
}

bool SecretClipboard::Copy(const std::string& text) {
  State& s = *state_;
  s.CancelClear();
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kText);
  gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHintTarget), 0, kPasswordHint);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  // Taking the selection lets GTK call Lost for the previous copy first, which wipes it.
  const bool taken = gtk_clipboard_set_with_data(s.clipboard, targets, static_cast<guint>(count),
                                                 &State::Get, &State::Lost, &s);
  gtk_target_table_free(targets, count);
  if (!taken) return false;
  s.owned = true;
  s.text = text;
  s.timer = g_timeout_add(static_cast<guint>(s.clear_after.count()), &State::Clear, &s);
  return true;
}

}  // namespace tarn::app
