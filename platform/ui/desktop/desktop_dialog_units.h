#pragma once
// Dialog units as Windows measures them: a quarter of the dialog font's average character width
// across, an eighth of its height down. The font is the toolkit's own face at the dialog's size.
#include <gtk/gtk.h>

namespace platform::ui::desktop {

struct DialogUnits {
  int base_x = 0;  // average character width, pixels
  int base_y = 0;  // character height, pixels
  int x(int units) const;
  int y(int units) const;
};

// Measured with the font of `widget` at `points` (the widget's own size when 0).
DialogUnits measure_dialog_units(GtkWidget* widget, int points);

}  // namespace platform::ui::desktop
