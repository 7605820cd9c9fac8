#include "korvelith_native/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <cairo.h>
#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>

namespace korvelith_native {

namespace {

namespace fs = std::filesystem;

// The three corners of the triangle, clockwise from the top, in a unit square.
constexpr std::array<std::pair<double, double>, 3> kCorners = {{{0.5, 0.1}, {0.9, 0.82}, {0.1, 0.82}}};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The glyph: three bars round a triangle; `dark(side, t)` says how dark (0 to 1) the point
// at `t` (0 to 1) along side `side` is.
template <typename Dark>
std::string draw(int size, Dark dark) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size, size);
  cairo_set_line_width(cr, 0.13);
  // Butt ends, the corners drawn on their own, and every part replacing what lies under
  // it: overlaps would add up their alpha and darken the joints.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  constexpr int kSteps = 24;  // shade samples along each side
  for (int side = 0; side < 3; ++side) {
    auto [x0, y0] = kCorners[side];
    auto [x1, y1] = kCorners[(side + 1) % 3];
    // One stroke per side, shaded along its length: pieces would show seams.
    cairo_pattern_t* shade = cairo_pattern_create_linear(x0, y0, x1, y1);
    for (int i = 0; i <= kSteps; ++i) {
      double t = static_cast<double>(i) / kSteps;
      // Template images: only the alpha counts; the desktop tints them.
      cairo_pattern_add_color_stop_rgba(shade, t, 0, 0, 0, 0.35 + 0.65 * dark(side, t));
    }
    cairo_set_source(cr, shade);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    cairo_pattern_destroy(shade);
  }
  // Round corners, each in the shade of the side that leaves it.
  for (int side = 0; side < 3; ++side) {
    auto [x, y] = kCorners[side];
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35 + 0.65 * dark(side, 0.0));
    cairo_arc(cr, x, y, 0.065, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  return png;
}

GlyphImages make_images() {
  GlyphImages images;
  images.idle = draw(64, [](int side, double) { return side == 0 ? 1.0 : 0.0; });
  images.busy = draw(64, [](int, double) { return 1.0; });
  for (int f = 0; f < 24; ++f) {
    double head = f / 24.0;  // where the band is, as a share of the way round
    images.frames.push_back(draw(64, [head](int side, double t) {
      double at = (side + t) / 3.0;
      double d = std::fabs(at - head);
      d = std::min(d, 1.0 - d);
      return d < 0.12 ? 1.0 - d / 0.12 : 0.0;
    }));
  }
  return images;
}

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(const std::string& id, const std::string& title, std::function<void(std::string)> chosen)
      : chosen_(std::move(chosen)) {
    // The indicator takes image files: they go to a private folder of this run.
    const char* runtime = g_get_user_runtime_dir();
    std::string folder = std::string(runtime && *runtime ? runtime : g_get_tmp_dir()) + "/korvelith-tray-XXXXXX";
    if (g_mkdtemp(folder.data())) dir_ = folder;
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, title.c_str());
  }

  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool ok() const { return indicator_ && !dir_.empty(); }

  void set_menu(const std::vector<TrayMenuEntry>& entries) {
    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const auto& entry : entries) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      ids_.push_back(std::make_unique<std::pair<IndicatorTray*, std::string>>(this, entry.id));
      g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::on_activate), ids_.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
    }
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void set_image(std::string_view key, const std::string& png) override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) {
      fs::path file = fs::path(dir_) / (std::string(key) + ".png");
      if (!g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr)) return;
      it = files_.emplace(std::string(key), file.string()).first;
    }
    app_indicator_set_icon_full(indicator_, it->second.c_str(), "Korvelith");
  }

 private:
  using Entry = std::pair<IndicatorTray*, std::string>;
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    if (entry->first->chosen_) entry->first->chosen_(entry->second);
  }

  std::function<void(std::string)> chosen_;
  std::string dir_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::vector<std::unique_ptr<std::pair<IndicatorTray*, std::string>>> ids_;
  std::map<std::string, std::string> files_;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> make_tray(const std::string& id, const std::string& title,
                                                            std::string_view key, const std::string& png,
                                                            const std::vector<TrayMenuEntry>& menu,
                                                            std::function<void(std::string id)> chosen) {
  auto tray = std::make_unique<IndicatorTray>(id, title, std::move(chosen));
  if (!tray->ok()) return std::unexpected(std::string("could not create the status icon"));
  tray->set_image(key, png);
  tray->set_menu(menu);
  return tray;
}

const GlyphImages& glyph_images() {
  static const GlyphImages images = make_images();
  return images;
}

std::string glyph_png(int size) {
  return draw(size, [](int side, double) { return side == 0 ? 1.0 : 0.55; });
}

namespace {

// GTK's settings belong to the main thread; the busy state that asks is changed from the
// runtime's tasks, so they read this copy.
std::atomic<bool> reduced_motion{false};

void read_reduce_motion(GtkSettings* settings) {
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  reduced_motion.store(!animations);
}

}  // namespace

void follow_reduce_motion() {
  static bool following = false;
  if (following) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  following = true;
  read_reduce_motion(settings);
  g_signal_connect(settings, "notify::gtk-enable-animations",
                   G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) { read_reduce_motion(GTK_SETTINGS(object)); }),
                   nullptr);
}

bool reduce_motion() { return reduced_motion.load(); }

}  // namespace korvelith_native
