#include "platform/ui/desktop/desktop_dialog_units.h"

namespace platform::ui::desktop {

namespace {

// The letters Windows averages to find a font's character width.
constexpr const char* kAverageSample = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kSampleLetters = 52;
constexpr int kUnitsPerCharX = 4;
constexpr int kUnitsPerCharY = 8;
// What a font's measure falls back to when the toolkit has none: the usual 8-point figures.
constexpr int kFallbackBaseX = 6;
constexpr int kFallbackBaseY = 13;

// Rounded to the nearest pixel, as MulDiv does.
int scale(int units, int base, int per_char) { return (units * base * 2 + per_char) / (2 * per_char); }

}  // namespace

int DialogUnits::x(int units) const { return scale(units, base_x, kUnitsPerCharX); }
int DialogUnits::y(int units) const { return scale(units, base_y, kUnitsPerCharY); }

DialogUnits measure_dialog_units(GtkWidget* widget, int points) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, kAverageSample);
  if (points > 0) {
    PangoFontDescription* font =
        pango_font_description_copy(pango_context_get_font_description(pango_layout_get_context(layout)));
    pango_font_description_set_size(font, points * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
  }
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  DialogUnits units;
  // Windows rounds the average: (width / 26 + 1) / 2.
  units.base_x = width > 0 ? (width / (kSampleLetters / 2) + 1) / 2 : kFallbackBaseX;
  units.base_y = height > 0 ? height : kFallbackBaseY;
  if (units.base_x <= 0) units.base_x = kFallbackBaseX;
  return units;
}

}  // namespace platform::ui::desktop
