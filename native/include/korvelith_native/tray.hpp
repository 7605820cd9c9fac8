#pragma once

// The app's icon in the desktop's status area (an application indicator) with a menu that
// opens on a click, and the images it shows: the app's glyph, an impossible triangle, idle
// (one side dark), busy (all dark) and 24 animation frames (a dark band running round).
// Main thread only.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_native {

struct TrayMenuEntry {
  std::string id;
  std::string text;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows a PNG image; `key` names it, so that each distinct image is handed over once.
  virtual void set_image(std::string_view key, const std::string& png) = 0;
};

// The icon `id` titled `title`, first showing `png`; `chosen` gets a menu entry's id.
std::expected<std::unique_ptr<Tray>, std::string> make_tray(const std::string& id, const std::string& title,
                                                            std::string_view key, const std::string& png,
                                                            const std::vector<TrayMenuEntry>& menu,
                                                            std::function<void(std::string id)> chosen);

struct GlyphImages {
  std::string idle;
  std::string busy;
  std::vector<std::string> frames;  // 24
};
// Drawn once per process (64 x 64 PNG images).
const GlyphImages& glyph_images();
// The glyph at `size` x `size` for the About window.
std::string glyph_png(int size);

// Reads whether the desktop asks for reduced motion (its animations are switched off)
// and follows its changes from then on. Main thread, once GTK runs; later calls do nothing.
void follow_reduce_motion();
// The desktop asks for reduced motion, as last seen by follow_reduce_motion (false before
// it ran). Any thread.
bool reduce_motion();

}  // namespace korvelith_native
