#include "platform/ui/desktop/desktop_boxes.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ui/desktop/desktop_loop.h"
#include "platform/ui/message_queue.h"

namespace platform::ui::desktop {

namespace {

// The answer of one box, shared by the dialog's signal handler and whoever waits for it.
struct Answer {
  bool yes_no = false;
  std::mutex answer_lock;
  std::condition_variable answered;
  std::optional<int> result;
};

GtkMessageType message_type(Icon icon) {
  switch (icon) {
    case Icon::Information:
      return GTK_MESSAGE_INFO;
    case Icon::Warning:
      return GTK_MESSAGE_WARNING;
    case Icon::Error:
      return GTK_MESSAGE_ERROR;
    case Icon::Question:
      return GTK_MESSAGE_QUESTION;
    case Icon::None:
      break;
  }
  return GTK_MESSAGE_OTHER;
}

// A Yes/No box cannot be closed; should the window manager close it all the same, that is No. An
// OK box closed is answered OK.
int box_result(int response, bool yes_no) {
  switch (response) {
    case GTK_RESPONSE_YES:
      return kIdYes;
    case GTK_RESPONSE_NO:
      return kIdNo;
    case GTK_RESPONSE_OK:
      return kIdOk;
    default:
      break;
  }
  return yes_no ? kIdNo : kIdOk;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  {
    std::lock_guard guard((*answer)->answer_lock);
    (*answer)->result = box_result(response, (*answer)->yes_no);
  }
  (*answer)->answered.notify_all();
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The main thread's box waits in the message loop: a message makes it look again.
  post_thread_message(kWmNull, 0, 0);
}

void free_answer(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); }

// Main thread. The dialog destroys itself once answered.
GtkWidget* open_dialog(const std::string& text, const std::string& caption, Icon icon, Buttons buttons,
                       const std::shared_ptr<Answer>& answer) {
  const bool yes_no = buttons == Buttons::YesNo;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(icon),
                                             yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  // GTK names a message dialog after its kind ("Warning"); a screen reader should read the caption.
  atk_object_set_name(gtk_widget_get_accessible(dialog), caption.c_str());
  // Boxes without an owner come up above every window, so that a box from a tray program is seen.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (yes_no) gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Answer>(answer), free_answer,
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}

}  // namespace

int show_box(std::string_view text, std::string_view caption, Icon icon, Buttons buttons) {
  auto answer = std::make_shared<Answer>();
  answer->yes_no = buttons == Buttons::YesNo;
  const int fallback = answer->yes_no ? kIdNo : kIdOk;
  const std::string text_copy(text);
  const std::string caption_copy(caption);

  if (!on_main_thread()) {
    post_to_main([=] { open_dialog(text_copy, caption_copy, icon, buttons, answer); });
    std::unique_lock lock(answer->answer_lock);
    answer->answered.wait(lock, [&] { return answer->result.has_value(); });
    return *answer->result;
  }

  // Held until the box returns, so that a box ended by WM_QUIT can still be taken down.
  GtkWidget* dialog = GTK_WIDGET(g_object_ref(open_dialog(text_copy, caption_copy, icon, buttons, answer)));
  int result = fallback;
  for (;;) {
    {
      std::lock_guard guard(answer->answer_lock);
      if (answer->result) {
        result = *answer->result;
        break;
      }
    }
    Msg msg;
    if (!get_message(msg)) {
      // The outer loop ends too; the box goes with its default answer.
      post_quit_message(static_cast<int>(msg.wparam));
      gtk_widget_destroy(dialog);
      break;
    }
    dispatch_message(msg);
  }
  g_object_unref(dialog);
  return result;
}

}  // namespace platform::ui::desktop
