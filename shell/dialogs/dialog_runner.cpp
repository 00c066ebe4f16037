/*
 * Connects the three dialog models to the platform's modal-dialog loop. FrontEnd<Model> owns a
 * model built from its constructor arguments and answers the loop's shared questions: whether the
 * dialog ended, its end code, and its layout from the DialogSpec. Each subclass routes
 * DialogEvents to its model, reports the controls' state back, and writes a JSON string from
 * describe(). The run functions build a front end on the stack and run it modally, and the pairing
 * ones also hand the loop ctx.dialogs.hPairDlg.
 */
#include "shell/dialogs/dialog_runner.h"

#include <string>

#include "common/app_identity.h"
#include "platform/ui/modal_dialog.h"
#include "shell/dialogs/about_dialog.h"
#include "shell/dialogs/dialog_layout.h"
#include "shell/dialogs/ip_pair_dialog.h"
#include "shell/dialogs/pair_code_dialog.h"
#include "shell/dialogs/pairing_dialogs.h"

using platform::ui::ControlState;
using platform::ui::DialogEvent;

namespace zelto::shell {

namespace {

// Quotes s for JSON: a quote or backslash gets a backslash in front, and characters below 0x20 are
// dropped rather than escaped; for example ab" becomes "ab\"".
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

// Sets only the id and enabled state; callers add text or the checked state where a control has
// them.
ControlState enabled_if(int id, bool enabled) {
  ControlState state;
  state.id = id;
  state.enabled = enabled;
  return state;
}

// What every front end reads from its model the same way.
template <typename Model>
class FrontEnd : public platform::ui::ModalDialog {
 public:
  template <typename... ModelArgs>
  explicit FrontEnd(const DialogSpec& spec, ModelArgs&... model_args) : model_(model_args...), spec_(spec) {}
  // The dialog counts as ended as soon as the model holds an end code, whichever event set it.
  bool ended() const override { return model_.end_code().has_value(); }
  // Cancel is reported while the model has no end code yet.
  int end_code() const override { return model_.end_code().value_or(kDialogEndCancel); }
  platform::ui::DialogLayout layout() const override { return dialog_layout(spec_); }

 protected:
  Model model_;

 private:
  const DialogSpec& spec_;
};

class AboutFrontEnd final : public FrontEnd<AboutDialog> {
 public:
  // The model is opened at once, because AboutDialog ignores presses until it is open.
  AboutFrontEnd() : FrontEnd(kAboutDialogSpec) { model_.open(); }
  void on_event(const DialogEvent& e) override {
    // Every pressed id goes to the model, which accepts only OK and Cancel.
    if (e.kind == DialogEvent::Kind::Press) model_.press(e.control);
    // The About box has no outside close; a close of its window counts as Cancel.
    if (e.kind == DialogEvent::Kind::Closed) model_.press(kButtonCancel);
  }
  std::string describe() const override { return std::string("{\"version\":") + json_string(kAppVersion) + "}"; }
};

class PairCodeFrontEnd final : public FrontEnd<PairCodeDialog> {
 public:
  // The dialog's window number becomes the open pairing dialog through the runner.
  explicit PairCodeFrontEnd(const ShellContext& ctx) : FrontEnd(kPairCodeDialogSpec, ctx) { model_.open(0); }
  void on_event(const DialogEvent& e) override {
    switch (e.kind) {
      case DialogEvent::Kind::Text:
        // Text from any other control is ignored.
        if (e.control == kPairCodeEdit) model_.text_changed(e.text);
        break;
      case DialogEvent::Kind::Check:
        if (e.control == kPairCodeAutoMode) model_.auto_mode_toggled(e.checked);
        break;
      case DialogEvent::Kind::Press:
        // A disabled Pair button takes no clicks.
        if (e.control == kButtonOk && !model_.pair_enabled()) break;
        model_.press(e.control);
        break;
      case DialogEvent::Kind::Closed:
        // The close's code is handed on as the WM_DESTROY wParam, so the model decides whether it
        // ends the dialog.
        model_.destroyed(static_cast<uintptr_t>(e.code));
        break;
    }
  }
  // The code stays out of the trace like it stays out of the log: only its length shows.
  std::string describe() const override {
    return "{\"code_length\":" + std::to_string(model_.text().size()) +
           ",\"auto\":" + json_bool(model_.auto_mode_checked()) +
           ",\"edit_enabled\":" + json_bool(model_.edit_enabled()) +
           ",\"pair_enabled\":" + json_bool(model_.pair_enabled()) + "}";
  }
  // The auto-mode box is always enabled, while the edit field and the Pair button follow the
  // model; the edit field also carries the model's current text.
  std::vector<ControlState> controls() const override {
    ControlState edit = enabled_if(kPairCodeEdit, model_.edit_enabled());
    edit.text = model_.text();
    ControlState automatic = enabled_if(kPairCodeAutoMode, true);
    automatic.checked = model_.auto_mode_checked();
    return {edit, automatic, enabled_if(kButtonOk, model_.pair_enabled())};
  }
};

class IpPairFrontEnd final : public FrontEnd<IpPairDialog> {
 public:
  explicit IpPairFrontEnd(const ShellContext& ctx) : FrontEnd(kIpPairDialogSpec, ctx) { model_.open(0); }
  void on_event(const DialogEvent& e) override {
    switch (e.kind) {
      case DialogEvent::Kind::Text:
        if (e.control == kIpPairAddress) set_address(e.text);
        break;
      case DialogEvent::Kind::Check:
        // The IP dialog has no check box, so check events are ignored.
        break;
      case DialogEvent::Kind::Press:
        model_.press(e.control);
        break;
      case DialogEvent::Kind::Closed:
        // Only a code equal to CLOSE_DLG_CODE ends the model; any other code leaves it open.
        model_.destroyed(static_cast<uintptr_t>(e.code));
        break;
    }
  }
  std::string describe() const override {
    std::string out = "{\"fields\":[";
    for (std::size_t i = 0; i < IpPairDialog::kFields; ++i) {
      if (i != 0) out += ',';
      out += json_string(model_.field(i));
    }
    return out + "]}";
  }
  std::vector<ControlState> controls() const override {
    ControlState address = enabled_if(kIpPairAddress, true);
    address.text = "";
    // Joins the four fields with dots, and a blank field gives an empty part; for example {"10",
    // "", "0", "1"} shows as 10..0.1.
    for (std::size_t i = 0; i < IpPairDialog::kFields; ++i) *address.text += (i != 0 ? "." : "") + model_.field(i);
    return {address};
  }

 private:
  // The address control takes "a.b.c.d"; a part left empty is a blank field.
  void set_address(const std::string& text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < IpPairDialog::kFields; ++i) {
      std::size_t dot = text.find('.', start);
      // Each part up to the next dot goes to its field. field_changed refuses a part with
      // non-digits or more than three digits, and that field keeps its old text. Text after a
      // fourth dot is never read, so "1.2.3.4.5" sets 1, 2, 3 and 4.
      std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      model_.field_changed(i, part);
      if (dot == std::string::npos) {
        // A short address such as "192.168" blanks the remaining two fields rather than leaving
        // their old octets.
        for (std::size_t j = i + 1; j < IpPairDialog::kFields; ++j) model_.field_changed(j, "");
        return;
      }
      start = dot + 1;
    }
  }
};

}  // namespace

int run_about_dialog() {
  AboutFrontEnd dialog;
  return platform::ui::run_modal_dialog("About", dialog);
}

int run_pair_code_dialog(const ShellContext& ctx) {
  PairCodeFrontEnd dialog(ctx);
  // Returns the end code the front end reports once the modal loop returns.
  return platform::ui::run_modal_dialog("PairCode", dialog, &ctx.dialogs.hPairDlg);
}

int run_ip_pairing_dialog(const ShellContext& ctx) {
  IpPairFrontEnd dialog(ctx);
  return platform::ui::run_modal_dialog("IPPairing", dialog, &ctx.dialogs.hPairDlg);
}

}  // namespace zelto::shell
