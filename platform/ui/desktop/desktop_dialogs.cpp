/*
 * Builds a GTK dialog from a DialogLayout, placing each control in a GtkLayout at pixel positions
 * scaled from dialog units. The user's edits, toggles, clicks and window closes become
 * DialogEvents passed to the input callback. show() writes the model's control states back into
 * the widgets with updating_ set, so the toolkit signals those writes cause are not reported as
 * input. open_gtk_dialog builds the view, applies the initial states, then places and presents the
 * window, in that order.
 */
#include "platform/ui/desktop/desktop_dialogs.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <utility>

#include "platform/ui/desktop/desktop_dialog_units.h"

namespace platform::ui::desktop {

namespace {

using Kind = DialogControl::Kind;

// An Address control is four entry fields joined by dots, both on screen and in its text.
constexpr std::size_t kAddressParts = 4;
constexpr const char* kAddressDot = ".";
constexpr gfloat kCentred = 0.5F;
// Seven characters plus the terminating NUL.
constexpr std::size_t kColourText = sizeof "#rrggbb";

// Always yields exactly four parts; missing ones are empty and text after a fourth dot is dropped.
// For example, "10.0.1" gives {"10","0","1",""}, and "1.2.3.4.5" gives {"1","2","3","4"}.
std::vector<std::string> address_parts(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < kAddressParts; ++i) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    start = dot == std::string::npos ? text.size() : dot + 1;
  }
  return parts;
}

// The control's own font and colour, as a style sheet on the widget (its label inherits them).
void style(GtkWidget* widget, const DialogControl& control) {
  std::string css;
  if (control.font_px > 0) css += "font-size: " + std::to_string(control.font_px) + "px; ";
  if (control.font_weight > 0) css += "font-weight: " + std::to_string(control.font_weight) + "; ";
  if (control.colour) {
    char colour[kColourText];
    // The value is written as six hex digits, e.g. 0x1234 becomes "#001234".
    std::snprintf(colour, sizeof colour, "#%06x", static_cast<unsigned>(*control.colour));
    css += std::string("color: ") + colour + "; ";
  }
  if (css.empty()) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  // The provider sits on this widget's own style context at application priority, so it outranks
  // the theme.
  gtk_css_provider_load_from_data(provider, ("* { " + css + "}").c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider.
  g_object_unref(provider);
}

class GtkDialogView final : public DialogView {
 public:
  GtkDialogView(const DialogLayout& layout, DialogInput input) : input_(std::move(input)) { build(layout); }

  ~GtkDialogView() override {
    // Set first so that any signal the widgets emit while being destroyed is not sent to the
    // model.
    updating_ = true;
    gtk_widget_destroy(window_);
  }

  // Each state goes to every control with its id; states for ids with no control are ignored.
  void show(const std::vector<ControlState>& states) override {
    updating_ = true;
    for (const ControlState& state : states) {
      for (Control& control : controls_) {
        if (control.id == state.id) apply(control, state);
      }
    }
    updating_ = false;
  }

  void focus() override { gtk_window_present(GTK_WINDOW(window_)); }

 private:
  struct Control {
    int id = 0;
    Kind kind = Kind::Label;
    GtkWidget* widget = nullptr;
    std::vector<GtkWidget*> parts;  // Address: the four fields
  };

  void build(const DialogLayout& layout) {
    window_ = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(window_), layout.caption.c_str());
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    // Inverted: a dialog without a taskbar button asks to be skipped by the taskbar.
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), layout.taskbar_button ? FALSE : TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(window_), 0);
    // Escape and the window's close button come as a delete event; the dialog is not destroyed by
    // it, the model decides.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

    // Every position and size below is converted with these units. For example, with base_x 6,
    // x(50) = (600 + 4) / 8 = 75 pixels.
    const DialogUnits units = measure_dialog_units(window_, layout.font_points);
    // A layout rather than a fixed container: its size is the dialog's, not what its children
    // would take (a wrapping text asks for its height at its narrowest).
    GtkWidget* fixed = gtk_layout_new(nullptr, nullptr);
    // The scroll area and the size request are both set, so that the content area is the dialog's
    // size whatever the children ask for.
    gtk_layout_set_size(GTK_LAYOUT(fixed), units.x(layout.width), units.y(layout.height));
    gtk_widget_set_size_request(fixed, units.x(layout.width), units.y(layout.height));
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(window_))), fixed, TRUE, TRUE, 0);

    for (const DialogControl& spec : layout.controls) {
      Control control{spec.id, spec.kind, make(spec), {}};
      // The address box is created empty by make(); its four fields are added here.
      if (spec.kind == Kind::Address) control.parts = address_fields(control.widget, spec);
      style(control.widget, spec);
      gtk_widget_set_size_request(control.widget, units.x(spec.width), units.y(spec.height));
      gtk_layout_put(GTK_LAYOUT(fixed), control.widget, units.x(spec.x), units.y(spec.y));
      // Only a Button whose id matches the layout's default becomes the default; entries activate
      // it on Enter.
      if (spec.kind == Kind::Button && spec.id == layout.default_button) {
        gtk_widget_set_can_default(control.widget, TRUE);
        gtk_window_set_default(GTK_WINDOW(window_), control.widget);
      }
      controls_.push_back(std::move(control));
    }
    // Only the contents are shown here; the window itself appears in present().
    gtk_widget_show_all(fixed);
  }

  GtkWidget* make(const DialogControl& spec) {
    switch (spec.kind) {
      case Kind::Label: {
        GtkWidget* label = gtk_label_new(spec.text.c_str());
        gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        // With wrapping, the label takes the width it is given rather than its one-line width.
        gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
        gtk_label_set_xalign(GTK_LABEL(label), kCentred);
        return label;
      }
      case Kind::Edit: {
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), spec.text.c_str());
        // A zero max_length leaves the entry without a limit.
        if (spec.max_length > 0) gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(spec.max_length));
        gtk_entry_set_alignment(GTK_ENTRY(entry), kCentred);
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        // A one-character natural width lets the size request decide the entry's width.
        gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
        g_signal_connect(entry, "changed", G_CALLBACK(on_changed), this);
        return entry;
      }
      case Kind::Address:
        return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      case Kind::Check: {
        GtkWidget* check = gtk_check_button_new_with_label(spec.text.c_str());
        g_signal_connect(check, "toggled", G_CALLBACK(on_toggled), this);
        return check;
      }
      case Kind::Button: {
        GtkWidget* button = gtk_button_new_with_label(spec.text.c_str());
        g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), this);
        return button;
      }
    }
    // Reached only for a kind outside those handled above; an empty label then stands in.
    return gtk_label_new("");
  }

  // A dot label goes between fields, so the box holds field, dot, field, dot, field, dot, field.
  std::vector<GtkWidget*> address_fields(GtkWidget* box, const DialogControl& spec) {
    std::vector<GtkWidget*> parts;
    for (std::size_t i = 0; i < kAddressParts; ++i) {
      if (i != 0) gtk_box_pack_start(GTK_BOX(box), gtk_label_new(kAddressDot), FALSE, FALSE, 0);
      GtkWidget* entry = gtk_entry_new();
      if (spec.max_length > 0) {
        gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(spec.max_length));
        // With a limit, each field is also as wide as that many characters.
        gtk_entry_set_width_chars(GTK_ENTRY(entry), static_cast<gint>(spec.max_length));
      }
      gtk_entry_set_alignment(GTK_ENTRY(entry), kCentred);
      // A hint for input methods; it does not stop other characters being typed.
      gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_DIGITS);
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      g_signal_connect(entry, "changed", G_CALLBACK(on_changed), this);
      gtk_box_pack_start(GTK_BOX(box), entry, TRUE, TRUE, 0);
      parts.push_back(entry);
    }
    return parts;
  }

 public:
  // On the screen, in place, with the controls as the model has them.
  void present(const DialogLayout& layout) {
    // Placed before showing, so the position is in effect when the window is mapped.
    place(layout);
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  // The dialog's rectangle and the screen's, for the program's placement; centred without one.
  void place(const DialogLayout& layout) {
    if (!layout.place) {
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
      return;
    }
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Falls back to the first monitor; with none at all the window is shown wherever the window
    // manager puts it.
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle screen{};
    gdk_monitor_get_geometry(monitor, &screen);
    GtkRequisition size{};
    // The window's natural size, which the layout's size request fixes.
    gtk_widget_get_preferred_size(window_, nullptr, &size);
    // The dialog is passed at the origin with only its size meaningful, the monitor as left, top,
    // right and bottom; the callback returns the top-left corner.
    const auto [left, top] =
        layout.place(ScreenRect{0, 0, size.width, size.height},
                     ScreenRect{screen.x, screen.y, screen.x + screen.width, screen.y + screen.height});
    gtk_window_move(GTK_WINDOW(window_), left, top);
  }

  void apply(Control& control, const ControlState& state) {
    // Sensitivity is applied to every kind, labels and buttons included.
    gtk_widget_set_sensitive(control.widget, state.enabled ? TRUE : FALSE);
    switch (control.kind) {
      case Kind::Edit:
        if (state.text) set_text(control.widget, *state.text);
        break;
      case Kind::Address:
        if (state.text) {
          const std::vector<std::string> parts = address_parts(*state.text);
          // Both sides hold four entries, so every field gets a part, empty when the text had
          // fewer dots.
          for (std::size_t i = 0; i < control.parts.size(); ++i) set_text(control.parts[i], parts[i]);
        }
        break;
      case Kind::Check:
        // Set only on a change, so an unchanged box emits no toggled signal.
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control.widget)) != (state.checked ? TRUE : FALSE)) {
          gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control.widget), state.checked ? TRUE : FALSE);
        }
        break;
      case Kind::Label:
      case Kind::Button:
        break;
    }
  }

  // Only a text the model changed is written back, so that the cursor stays where the user typed.
  static void set_text(GtkWidget* entry, const std::string& text) {
    if (text != gtk_entry_get_text(GTK_ENTRY(entry))) gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  }

  // Linear search that also maps an address field to the control owning it, so all four fields
  // report under one id.
  const Control* find(GtkWidget* widget) const {
    for (const Control& control : controls_) {
      if (control.widget == widget) return &control;
      for (GtkWidget* part : control.parts) {
        if (part == widget) return &control;
      }
    }
    return nullptr;
  }

  void send(const DialogEvent& event) {
    // While the view follows the model or is being destroyed, nothing reaches the callback.
    if (updating_) return;
    input_(event);
  }

  static void on_changed(GtkEditable* editable, gpointer self_ptr) {
    auto* self = static_cast<GtkDialogView*>(self_ptr);
    const Control* control = self->find(GTK_WIDGET(editable));
    if (control == nullptr) return;
    DialogEvent event;
    event.kind = DialogEvent::Kind::Text;
    event.control = control->id;
    // The event carries the whole address rejoined from all four fields, whichever field changed.
    // For example, "10" with three empty fields gives "10...".
    if (control->kind == Kind::Address) {
      for (std::size_t i = 0; i < control->parts.size(); ++i) {
        if (i != 0) event.text += kAddressDot;
        event.text += gtk_entry_get_text(GTK_ENTRY(control->parts[i]));
      }
    } else {
      event.text = gtk_entry_get_text(GTK_ENTRY(editable));
    }
    self->send(event);
  }

  static void on_toggled(GtkToggleButton* button, gpointer self_ptr) {
    auto* self = static_cast<GtkDialogView*>(self_ptr);
    const Control* control = self->find(GTK_WIDGET(button));
    if (control == nullptr) return;
    DialogEvent event;
    event.kind = DialogEvent::Kind::Check;
    event.control = control->id;
    event.checked = gtk_toggle_button_get_active(button) != FALSE;
    self->send(event);
  }

  static void on_clicked(GtkButton* button, gpointer self_ptr) {
    auto* self = static_cast<GtkDialogView*>(self_ptr);
    const Control* control = self->find(GTK_WIDGET(button));
    if (control == nullptr) return;
    DialogEvent event;
    event.kind = DialogEvent::Kind::Press;
    event.control = control->id;
    self->send(event);
  }

  // Escape and the close button become a press of kIdCancel.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    DialogEvent event;
    event.kind = DialogEvent::Kind::Press;
    event.control = kIdCancel;
    static_cast<GtkDialogView*>(self_ptr)->send(event);
    // Returning TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;  // kept: the model ends the dialog, or not
  }

  DialogInput input_;
  GtkWidget* window_ = nullptr;
  std::vector<Control> controls_;
  // Set while the view follows the model: the toolkit's signals are then not the user's input.
  bool updating_ = false;
};

}  // namespace

std::unique_ptr<DialogView> open_gtk_dialog(const DialogLayout& layout, const std::vector<ControlState>& initial,
                                            DialogInput input) {
  auto view = std::make_unique<GtkDialogView>(layout, std::move(input));
  // Applied before the window is presented, with updating_ set, so the initial texts and checks
  // send no events.
  view->show(initial);
  view->present(layout);
  return view;
}

}  // namespace platform::ui::desktop
