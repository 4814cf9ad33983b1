/*
 * Turns logical sizes into device pixels, finds a readable Chinese font, and draws the status view
 * with Dear ImGui. The paths from windows_fonts go to read_first_font, and the bytes it returns
 * move into a View, whose constructor builds the context, style and fonts. Each later draw reads
 * the shared link values and lays out one panel of text lines. The font atlas keeps pointers into
 * the View's members, so these have to outlive the context.
 */
#include "daw-plugin/editor_view.h"

#include <cmath>
#include <fstream>
#include <new>

#include "platform/path_text.h"

namespace vt::editor_view {

namespace {

ImVec4 to_imgui(status_view::Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

// The empty check comes first because back() on an empty view is undefined.
bool ends_in_separator(std::string_view folder) {
  return !folder.empty() && (folder.back() == '/' || folder.back() == std::filesystem::path::preferred_separator);
}

// The two parts as one path text: the system joins a Windows folder and a name so.
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // An empty folder gets no separator: "" and "Fonts" give the relative "Fonts", where an added
  // separator would point at the root.
  if (!out.empty() && !ends_in_separator(out)) out += static_cast<char>(std::filesystem::path::preferred_separator);
  out += name;
  return out;
}

// The built-in font at each text size, with the Chinese font merged in as the last fallback.
Fonts install_cjk_font(ImGuiIO& io, float scale, const std::optional<FontFile>& cjk, ImVector<ImWchar>& ranges) {
  if (cjk) {
    ImFontGlyphRangesBuilder builder;
    // Only characters that occur in all_texts() get a glyph from the Chinese font, which keeps the
    // atlas small. A status text left out of it could show missing glyphs.
    builder.AddText(status_view::all_texts().c_str());
    builder.BuildRanges(&ranges);
  }
  const auto add = [&](float size) {
    ImFontConfig base;
    base.SizePixels = size * scale;
    // MergeMode adds glyphs to the font added last, so the built-in font has to come directly
    // before its merge.
    ImFont* f = io.Fonts->AddFontDefault(&base);
    if (cjk) {
      ImFontConfig merge;
      merge.MergeMode = true;
      merge.FontDataOwnedByAtlas = false;  // the view keeps the file's bytes
      merge.FontNo = 0;
      io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(cjk->bytes.data()), static_cast<int>(cjk->bytes.size()),
                                     size * scale, &merge, ranges.Data);
    }
    return f;
  };
  Fonts fonts;
  fonts.heading = add(status_view::text_size(status_view::Style::Heading));
  fonts.body = add(status_view::text_size(status_view::Style::Body));
  fonts.tiny = add(status_view::text_size(status_view::Style::Small));
  return fonts;
}

}  // namespace

std::uint32_t scaled(std::uint32_t logical, double scale) {
  const float v = std::round(static_cast<float>(logical) * static_cast<float>(scale));
  // Written as a negated comparison so that NaN also gives 0.
  if (!(v > 0.0f)) return 0;
  // The float nearest to 0xFFFFFFFF is 2^32, so that size saturates here even at scale 1.0.
  // Converting such a value to 32 bits would be undefined.
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

std::vector<std::filesystem::path> windows_fonts(std::string_view windows_folder) {
  const std::string fonts = join(windows_folder, "Fonts");
  std::vector<std::filesystem::path> out;
  // The paths are only put together here; whether a file exists shows when read_first_font tries
  // it.
  for (const char* name : {"msjh.ttc", "mingliu.ttc", "msyh.ttc"}) out.push_back(path_text::to_path(join(fonts, name)));
  return out;
}

std::optional<FontFile> read_first_font(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    FontFile f{path, {}};
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    bool ok = true;
    try {
      // The size only saves regrowth: when it can't be had, the loop still reads the file in
      // chunks.
      if (!ec) f.bytes.reserve(size);
      char buf[1 << 16];
      // A short last chunk makes read() fail but still counts: 70000 bytes come as 65536 and then
      // 4464, and the next pass gets 0 and ends the loop.
      while (in.read(buf, sizeof buf) || in.gcount() > 0)
        f.bytes.insert(f.bytes.end(), buf, buf + in.gcount());
      // A read that stopped before the end of the file, or an empty file, moves the search on to
      // the next candidate.
      ok = in.eof() && !in.bad() && !f.bytes.empty();
    } catch (const std::bad_alloc&) {
      ok = false;  // too large for the memory at hand: the next candidate
    } catch (const std::length_error&) {
      ok = false;
    }
    if (ok) return f;
  }
  return std::nullopt;
}

std::mutex& imgui_lock() {
  static std::mutex mu;
  return mu;
}

ImFont* Fonts::for_style(status_view::Style s) const {
  // A style other than Body or Small gets the heading font.
  return s == status_view::Style::Body ? body : s == status_view::Style::Small ? tiny : heading;
}

View::View(state::Size size, float scale, std::optional<FontFile> cjk) : scale_(scale), cjk_(std::move(cjk)) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing written next to the DAW
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 0;
  style.WindowBorderSize = 0;
  style.WindowPadding = ImVec2(8, 8);
  // This multiplies the values already set, so it runs once and after the padding: 8 becomes 12 at
  // scale 1.5.
  style.ScaleAllSizes(scale);
  // The members are passed, not the parameter, which has been moved from; the atlas keeps pointing
  // into them.
  fonts_ = install_cjk_font(io, scale, cjk_, ranges_);
  io.DisplaySize = ImVec2(static_cast<float>(size.width), static_cast<float>(size.height));
}

// The destructor body runs before the members are destroyed, so the atlas goes while the font
// bytes and ranges still exist.
View::~View() { ImGui::DestroyContext(context_); }

// One panel over the whole window with the status view as its body.
void View::draw(const link_watch::LinkShared& shared) const {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##vantrelo", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar);
  // The three relaxed loads are independent, so one frame may mix older and newer values; the next
  // frame reads them again.
  const auto lines = status_view::status_lines(shared.status.load(std::memory_order_relaxed),
                                               shared.block_frames.load(std::memory_order_relaxed),
                                               shared.sample_rate.load(std::memory_order_relaxed));
  // A wrap position of 0 wraps at the right edge of the panel's content.
  ImGui::PushTextWrapPos(0.0f);
  for (const auto& line : lines) {
    if (line.space_before > 0) ImGui::Dummy(ImVec2(0, line.space_before * scale_));
    ImGui::PushFont(fonts_.for_style(line.style));
    const ImVec4 colour = line.tone == status_view::Tone::Colour   ? to_imgui(line.colour)
                          : line.tone == status_view::Tone::Dimmed ? ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled)
                                                                   : ImGui::GetStyleColorVec4(ImGuiCol_Text);
    // The colour is popped after its line, so the next line's default is again the style's own
    // text colour.
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(line.text.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::PopTextWrapPos();
  ImGui::End();
}

}  // namespace vt::editor_view
