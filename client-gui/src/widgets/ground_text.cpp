#include "ground_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

#include "drawn_pixels.hpp"

namespace quorvan::client_gui {

namespace {

struct Glyph {
  int command = 0;
  unsigned at = 0;  // its first index in the command
  GroundBox box;
  ImU32 colour = 0;
};

struct Line {
  std::size_t first = 0;  // into the glyphs
  std::size_t end = 0;
  GroundBox box;
};

// A glyph as the font writes one: a quad (0 1 2, 0 2 3) from its top-left corner clockwise, of
// one colour, sampling the atlas away from its white pixel.
bool glyph_quad(const ImDrawVert* v, const ImDrawIdx* index, ImVec2 white) {
  const unsigned first = index[0];
  if (index[1] != first + 1 || index[2] != first + 2 || index[3] != first ||
      index[4] != first + 2 || index[5] != first + 3) {
    return false;
  }
  const ImDrawVert* c = v + first;
  return c[1].col == c[0].col && c[2].col == c[0].col && c[3].col == c[0].col &&
         c[1].pos.y == c[0].pos.y && c[2].pos.x == c[1].pos.x && c[3].pos.y == c[2].pos.y &&
         c[3].pos.x == c[0].pos.x && c[0].pos.x < c[1].pos.x && c[0].pos.y < c[2].pos.y &&
         !(c[0].uv.x == white.x && c[0].uv.y == white.y);
}

// The pixels whose centres a box may cover, its edges counted in whichever way the renderer's
// rule for a centre on an edge goes: first and last column, first and last row.
std::array<float, 4> centres(const GroundBox& box) {
  return {std::ceil(box.first.x - 0.5F), std::floor(box.second.x - 0.5F),
          std::ceil(box.first.y - 0.5F), std::floor(box.second.y - 0.5F)};
}
// Whether two boxes may shade a pixel both.
bool near(const GroundBox& a, const GroundBox& b) {
  const auto p = centres(a);
  const auto q = centres(b);
  return p[0] <= q[1] && q[0] <= p[1] && p[2] <= q[3] && q[2] <= p[3];
}
bool inside(const GroundBox& inner, const GroundBox& outer) {
  return inner.first.x >= outer.first.x && inner.first.y >= outer.first.y &&
         inner.second.x <= outer.second.x && inner.second.y <= outer.second.y;
}

GroundBox triangle_box(const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c) {
  return {ImVec2(std::min({a.pos.x, b.pos.x, c.pos.x}), std::min({a.pos.y, b.pos.y, c.pos.y})),
          ImVec2(std::max({a.pos.x, b.pos.x, c.pos.x}), std::max({a.pos.y, b.pos.y, c.pos.y}))};
}

// The channel's glyphs in its order, and the boxes of the rest it draws, with the command and
// index each of those starts at.
void read_channel(const ImDrawList& list, const ImDrawChannel& content, std::vector<Glyph>& glyphs,
                  std::vector<GroundBox>& others, std::vector<std::pair<int, unsigned>>& other_at) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  for (int n = 0; n < content._CmdBuffer.Size; ++n) {
    const ImDrawCmd& cmd = content._CmdBuffer[n];
    if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
    const ImDrawIdx* index = content._IdxBuffer.Data + cmd.IdxOffset;
    const ImDrawVert* v = list.VtxBuffer.Data + cmd.VtxOffset;
    for (unsigned t = 0; t + 2 < cmd.ElemCount;) {
      if (cmd.TextureId == atlas.TexID && t + 5 < cmd.ElemCount &&
          glyph_quad(v, index + t, atlas.TexUvWhitePixel)) {
        const ImDrawVert* c = v + index[t];
        glyphs.push_back({n, t, {c[0].pos, c[2].pos}, c[0].col});
        t += 6;
        continue;
      }
      others.push_back(triangle_box(v[index[t]], v[index[t + 1]], v[index[t + 2]]));
      other_at.emplace_back(n, t);
      t += 3;
    }
  }
}

// Whether the quads of a glyph and the one after it share no pixel: no pixel centre lies where
// they overlap, a column's width at most, as the font's fractional glyph boxes overlap.
bool side_by_side(const GroundBox& before, const GroundBox& next) {
  if (!(next.first.x > before.first.x)) return false;
  if (next.first.x >= before.second.x) return true;
  const float first_centre = std::ceil(next.first.x - 0.5F) + 0.5F;
  return first_centre > before.second.x;
}

bool follows(const Glyph& before, const Glyph& g) {
  return before.command == g.command && before.at + 6 == g.at && before.colour == g.colour &&
         g.box.first.y < before.box.second.y && before.box.first.y < g.box.second.y;
}

// The left part of a glyph's quad that shares pixel columns with the glyph before it, from its
// left edge to `cut`: left on the atlas and drawn blended after the channel, over what the one
// before drew there, as before; the rest of the glyph may then go on a ground with its line.
struct Sliver {
  std::size_t glyph = 0;
  float cut = 0;
};

// Where glyph i, sharing pixels with the glyph before it, may be cut so that only its part over
// their shared columns is drawn over that glyph: at the pixel edge past their last shared centre,
// when the glyph lies to the right of the one before and keeps a part of its own.
std::optional<float> shared_cut(const GroundBox& before, const GroundBox& glyph) {
  if (!(glyph.first.x > before.first.x) || !(glyph.second.x > before.second.x)) return std::nullopt;
  const float cut = std::ceil(before.second.x - 0.5F);
  if (!(cut > glyph.first.x) || !(cut < glyph.second.x)) return std::nullopt;
  return cut;
}

// Of the glyphs to be cut, those that anything the channel draws after them comes near with the
// part that is to be drawn after all of it, for each of `cuts`, whose parts lie in order of their
// tops: only the parts whose rows come near a box are looked at.
std::vector<bool> drawn_over_later(const std::vector<Sliver>& cuts,
                                   const std::vector<GroundBox>& parts,
                                   const std::vector<Glyph>& glyphs,
                                   const std::vector<GroundBox>& others,
                                   const std::vector<std::pair<int, unsigned>>& other_at) {
  std::vector<bool> drawn_over(cuts.size(), false);
  float tallest = 0;
  for (const auto& [low, high] : parts) tallest = std::max(tallest, high.y - low.y);
  const auto mark = [&](const GroundBox& box, int command, unsigned at) {
    auto c = std::lower_bound(parts.begin(), parts.end(), box.first.y - tallest - 2,
                              [](const GroundBox& part, float y) { return part.first.y < y; });
    for (; c != parts.end() && c->first.y <= box.second.y + 2; ++c) {
      const auto k = static_cast<std::size_t>(c - parts.begin());
      const Glyph& g = glyphs[cuts[k].glyph];
      if ((command > g.command || (command == g.command && at > g.at)) && near(*c, box))
        drawn_over[k] = true;
    }
  };
  for (const Glyph& g : glyphs) mark(g.box, g.command, g.at);
  for (std::size_t k = 0; k < others.size(); ++k)
    mark(others[k], other_at[k].first, other_at[k].second);
  return drawn_over;
}

// The glyphs that share a pixel with a neighbour in their line: each cut where it can be (into
// `slivers`, in the channel's order, its box made the part right of the cut), else left out, with
// its neighbour, to be drawn over the ground as before (true in what this gives).
std::vector<bool> shared_pixels(std::vector<Glyph>& glyphs, const std::vector<GroundBox>& others,
                                const std::vector<std::pair<int, unsigned>>& other_at,
                                std::vector<Sliver>& slivers) {
  std::vector<bool> shares(glyphs.size(), false);
  std::vector<Sliver> cuts;
  std::vector<GroundBox> parts;
  for (std::size_t i = 1; i < glyphs.size(); ++i) {
    const GroundBox& before = glyphs[i - 1].box;
    const GroundBox& box = glyphs[i].box;
    if (!follows(glyphs[i - 1], glyphs[i]) || side_by_side(before, box)) continue;
    if (const auto cut = shared_cut(before, box)) {
      cuts.push_back({i, *cut});
      parts.push_back({box.first, ImVec2(*cut, box.second.y)});
    } else {
      shares[i - 1] = shares[i] = true;
    }
  }
  // Looked at in order of their parts' tops, then kept in the channel's.
  std::vector<std::size_t> order(cuts.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return parts[a].first.y < parts[b].first.y; });
  std::vector<Sliver> by_top;
  std::vector<GroundBox> parts_by_top;
  for (const std::size_t k : order) {
    by_top.push_back(cuts[k]);
    parts_by_top.push_back(parts[k]);
  }
  const auto drawn_over = drawn_over_later(by_top, parts_by_top, glyphs, others, other_at);
  for (std::size_t k = 0; k < by_top.size(); ++k) {
    if (drawn_over[k]) {
      shares[by_top[k].glyph - 1] = shares[by_top[k].glyph] = true;
    } else {
      slivers.push_back(by_top[k]);
    }
  }
  std::sort(slivers.begin(), slivers.end(),
            [](const Sliver& a, const Sliver& b) { return a.glyph < b.glyph; });
  for (const Sliver& sliver : slivers) glyphs[sliver.glyph].box.first.x = sliver.cut;
  return shares;
}

// Glyphs one after another in a command, of one colour, each beside the one before, to its right
// and sharing no pixel with it but where `shares` allows: a line of text, or the part of one
// between glyphs that share a pixel and could not be cut, which are left out (into `loose`).
std::vector<Line> lines_of(const std::vector<Glyph>& glyphs, const std::vector<bool>& shares,
                           std::vector<GroundBox>& loose) {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const Glyph& g = glyphs[i];
    if (shares[i]) {
      loose.push_back(g.box);
      continue;
    }
    if (!lines.empty() && lines.back().end == i) {
      const Glyph& before = glyphs[i - 1];
      Line& line = lines.back();
      if (follows(before, g)) {
        line.end = i + 1;
        line.box.first.y = std::min(line.box.first.y, g.box.first.y);
        line.box.second = ImVec2(std::max(line.box.second.x, g.box.second.x),
                                 std::max(line.box.second.y, g.box.second.y));
        continue;
      }
    }
    lines.push_back({i, i + 1, g.box});
  }
  return lines;
}

// A glyph's quad in the channel, its corners from the top left clockwise.
ImDrawVert* quad_of(ImDrawList& list, ImDrawChannel& content, const Glyph& g) {
  const ImDrawCmd& cmd = content._CmdBuffer[g.command];
  return list.VtxBuffer.Data + cmd.VtxOffset +
         content._IdxBuffer[static_cast<int>(cmd.IdxOffset + g.at)];
}

// Where a quad samples the atlas across at `x`: at the same share of the quad.
float u_at(const ImDrawVert* c, float x) {
  return c[0].uv.x + (x - c[0].pos.x) / (c[1].pos.x - c[0].pos.x) * (c[1].uv.x - c[0].uv.x);
}

void add_plain(ImDrawList& list, float left, float top, float right, float bottom, ImU32 colour) {
  if (right > left && bottom > top) {
    list.AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), colour);
  }
}

// `pixels` drawn into `list`'s current channel as plain rectangles, a run of one colour along a
// row each, joined to the one above of the same span and colour.
void add_pixels(ImDrawList& list, const DrawnPixels& pixels) {
  std::vector<std::pair<GroundBox, ImU32>> runs;
  std::size_t above = 0;  // the first run of the row above
  for (int y = pixels.top; y < pixels.top + pixels.height; ++y) {
    const std::size_t row = runs.size();
    for (int x = pixels.left; x < pixels.left + pixels.width;) {
      const ImU32 colour = pixels.at(x, y);
      int end = x + 1;
      while (end < pixels.left + pixels.width && pixels.at(end, y) == colour) ++end;
      const GroundBox box{ImVec2(static_cast<float>(x), static_cast<float>(y)),
                          ImVec2(static_cast<float>(end), static_cast<float>(y + 1))};
      const auto same = std::find_if(runs.begin() + static_cast<std::ptrdiff_t>(above),
                                     runs.begin() + static_cast<std::ptrdiff_t>(row),
                                     [&](const auto& run) {
                                       return run.first.first.x == box.first.x &&
                                              run.first.second.x == box.second.x &&
                                              run.first.second.y == box.first.y &&
                                              run.second == colour;
                                     });
      if (same != runs.begin() + static_cast<std::ptrdiff_t>(row)) {
        same->first.second.y = box.second.y;
      } else {
        runs.emplace_back(box, colour);
      }
      x = end;
    }
    above = row;
  }
  for (const auto& [box, colour] : runs) {
    add_plain(list, box.first.x, box.first.y, box.second.x, box.second.y, colour);
  }
}

// A glyph's quad, as the font wrote it, into a list of its own.
void add_quad(ImDrawList& list, const ImDrawVert* c) {
  list.PrimReserve(6, 4);
  list.PrimRectUV(c[0].pos, c[2].pos, c[0].uv, c[2].uv, c[0].col);
}

// Glyphs' quads as triangles of their own, to work pixels out from without a draw list.
template <std::size_t N>
struct Quads {
  std::array<ImDrawVert, 4 * N> vertices{};
  std::array<ImDrawIdx, 6 * N> indices{};

  explicit Quads(const std::array<const ImDrawVert*, N>& quads) {
    for (std::size_t q = 0; q < N; ++q) {
      std::copy_n(quads[q], 4, vertices.begin() + static_cast<std::ptrdiff_t>(4 * q));
      const auto base = static_cast<ImDrawIdx>(4 * q);
      std::size_t at = 6 * q;
      for (const int k : {0, 1, 2, 0, 2, 3}) indices[at++] = static_cast<ImDrawIdx>(base + k);
    }
  }
  std::optional<DrawnPixels> drawn(int left, int top, int width, int height, ImU32 ground) const {
    return drawn_pixels(vertices, indices, left, top, width, height, ground);
  }
};

// A list of the current context's own, begun, to work pixels out from.
void begin_scratch(ImDrawList& list) {
  list._ResetForNewFrame();
  list.PushClipRectFullScreen();
}

// The pixel columns from `from` to `to` that two glyphs' quads share, over the rows of `line`:
// the ground, the first glyph over it and the second over that, worked out on the CPU and drawn
// into `list`'s current channel. False, drawing nothing, when they cannot be worked out.
bool compose_shared(ImDrawList& list, const ImDrawVert* first, const ImDrawVert* second,
                    float from, float to, const GroundBox& line, ImU32 ground) {
  const Quads<2> both({first, second});
  const auto top = static_cast<int>(std::ceil(line.first.y - 0.5F));
  const auto bottom = static_cast<int>(std::ceil(line.second.y - 0.5F));
  const auto pixels =
      both.drawn(static_cast<int>(from), top, static_cast<int>(to - from), bottom - top, ground);
  if (!pixels) return false;
  add_pixels(list, *pixels);
  return true;
}

// Of the slivers, those whose glyph and the one before it lie in one line kept on a ground: the
// columns they share composed on that ground instead (`compose_shared`), the glyph before cut
// at the columns' left and its box ending there; true for them in what this gives, and in
// `column_before` for their glyphs.
std::vector<bool> compose_slivers(ImDrawList& list, ImDrawChannel& content,
                                  std::vector<Glyph>& glyphs, const std::vector<Sliver>& slivers,
                                  const std::vector<Line>& kept, const std::vector<ImU32>& grounds,
                                  std::vector<bool>& column_before) {
  std::vector<bool> composed(slivers.size(), false);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Line& line = kept[k];
    for (std::size_t i = line.first + 1; i < line.end; ++i) {
      const auto s = std::lower_bound(slivers.begin(), slivers.end(), i,
                                      [](const Sliver& a, std::size_t g) { return a.glyph < g; });
      if (s == slivers.end() || s->glyph != i) continue;
      Glyph& before = glyphs[i - 1];
      // Copies: drawing the columns may move the vertices.
      std::array<ImDrawVert, 4> first{};
      std::array<ImDrawVert, 4> second{};
      std::copy_n(quad_of(list, content, before), 4, first.begin());
      std::copy_n(quad_of(list, content, glyphs[i]), 4, second.begin());
      const float from = std::ceil(second[0].pos.x - 0.5F);
      if (!(from >= before.box.first.x) || !(from < s->cut)) continue;
      if (!compose_shared(list, first.data(), second.data(), from, s->cut, line.box, grounds[k])) {
        continue;
      }
      ImDrawVert* a = quad_of(list, content, before);
      const float u = u_at(a, from);
      for (const int c : {1, 2}) {
        a[c].pos.x = from;
        a[c].uv.x = u;
      }
      before.box.second.x = from;
      composed[static_cast<std::size_t>(s - slivers.begin())] = true;
      column_before[i] = true;
    }
  }
  return composed;
}

// Each sliver's glyph cut in two: its quad made the part right of the cut, and the part left of
// it, unless `composed` already, a quad of its own, all of them one command of the atlas after the
// rest of the channel (per command the glyph came from, for its clip). The atlas's texture
// coordinates are cut at the same share of the quad, so each pixel samples what it did.
void cut_slivers(ImDrawList& list, ImDrawChannel& content, const std::vector<Glyph>& glyphs,
                 const std::vector<Sliver>& slivers, const std::vector<bool>& composed) {
  const auto left = std::count(composed.begin(), composed.end(), false);
  if (left > 0) list.PrimReserve(0, static_cast<int>(left) * 4);
  const unsigned offset = list._CmdHeader.VtxOffset;
  for (std::size_t n = 0; n < slivers.size(); ++n) {
    const Sliver& sliver = slivers[n];
    const Glyph& g = glyphs[sliver.glyph];
    const ImDrawCmd& cmd = content._CmdBuffer[g.command];
    ImDrawVert* c = quad_of(list, content, g);
    const float u_cut = u_at(c, sliver.cut);
    if (composed[n]) {
      for (const int k : {0, 3}) {
        c[k].pos.x = sliver.cut;
        c[k].uv.x = u_cut;
      }
      continue;
    }
    const auto base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
    list.PrimWriteVtx(c[0].pos, c[0].uv, g.colour);
    list.PrimWriteVtx(ImVec2(sliver.cut, c[0].pos.y), ImVec2(u_cut, c[0].uv.y), g.colour);
    list.PrimWriteVtx(ImVec2(sliver.cut, c[3].pos.y), ImVec2(u_cut, c[3].uv.y), g.colour);
    list.PrimWriteVtx(c[3].pos, c[3].uv, g.colour);
    for (const int k : {0, 3}) {
      c[k].pos.x = sliver.cut;
      c[k].uv.x = u_cut;
    }
    const ImDrawCmd& last = content._CmdBuffer.back();
    const bool joins =
        last.UserCallback == nullptr && last.TextureId == cmd.TextureId &&
        last.VtxOffset == offset &&
        last.IdxOffset + last.ElemCount == static_cast<unsigned>(content._IdxBuffer.Size) &&
        std::memcmp(&last.ClipRect, &cmd.ClipRect, sizeof(ImVec4)) == 0;
    if (!joins) {
      ImDrawCmd part = cmd;
      part.VtxOffset = offset;
      part.IdxOffset = static_cast<unsigned>(content._IdxBuffer.Size);
      part.ElemCount = 0;
      content._CmdBuffer.push_back(part);
    }
    for (const unsigned k : {0U, 1U, 2U, 0U, 2U, 3U})
      content._IdxBuffer.push_back(static_cast<ImDrawIdx>(base + k));
    content._CmdBuffer.back().ElemCount += 6;
  }
}

// The command list with the lines' glyphs drawn from `glyphs`, each run of them a command of its
// own between the parts of the command it came from.
void retexture(ImDrawChannel& content, const std::vector<Glyph>& glyphs,
               const std::vector<Line>& lines, const std::vector<ImTextureID>& textures) {
  ImVector<ImDrawCmd> commands;
  std::size_t next = 0;
  for (int n = 0; n < content._CmdBuffer.Size; ++n) {
    const ImDrawCmd& cmd = content._CmdBuffer[n];
    unsigned from = 0;
    const auto part = [&](unsigned to, const ImTextureID* glyph_run) {
      if (to <= from) return;
      ImDrawCmd split = cmd;
      split.IdxOffset = cmd.IdxOffset + from;
      split.ElemCount = to - from;
      if (glyph_run != nullptr) split.TextureId = *glyph_run;
      commands.push_back(split);
      from = to;
    };
    for (; next < lines.size() && glyphs[lines[next].first].command == n; ++next) {
      const Line& line = lines[next];
      part(glyphs[line.first].at, nullptr);
      part(glyphs[line.end - 1].at + 6, &textures[next]);
    }
    if (cmd.ElemCount == 0 || cmd.UserCallback != nullptr) {
      commands.push_back(cmd);
    } else {
      part(cmd.ElemCount, nullptr);
    }
  }
  content._CmdBuffer.swap(commands);
}

// Whether a box of text fits a pass: inside its area and its command's clip, a pixel clear of the
// pass's keep-out, of its soft edge unless `on_edge`, and of `others`.
bool fits(const GroundBox& box, const ImVec4& clip, std::span<const GroundBox> others,
          const GroundPass& pass, bool on_edge = false) {
  const auto touches = [&](const GroundBox& other) { return near(box, other); };
  const bool off_edge = on_edge || !pass.edge ||
                        std::none_of(pass.edge->soft.begin(), pass.edge->soft.end(), touches);
  return inside(box, pass.area) && inside(box, {ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w)}) &&
         off_edge && std::none_of(pass.keep_out.begin(), pass.keep_out.end(), touches) &&
         std::none_of(others.begin(), others.end(), touches);
}

// Whether a box drawn for line `index` keeps a pixel clear of every other line.
bool clear_of_lines(const GroundBox& box, std::size_t index, const std::vector<Line>& lines) {
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (j != index && near(box, lines[j].box)) return false;
  }
  return true;
}

// A line whose box as one reaches what it must keep clear of (a descender into a chip's rounded
// corner rows) cut into runs of its glyphs that each fit, meeting edge to edge: each glyph's
// column, from where the one before ends, as high as the glyph, joined to the run before while
// the two fit as one. A glyph that fits on no run of its own (one in a corner square) is left as
// it was, blended over the fill, and the runs on either side of it stay apart.
template <class Fits>
std::vector<Line> runs_that_fit(const Line& line, const std::vector<Glyph>& glyphs, const Fits& fit) {
  std::vector<Line> runs;
  float x = line.box.first.x;
  bool joinable = false;  // the run before ends at the glyph before
  for (std::size_t i = line.first; i < line.end; ++i) {
    const auto [from, to] = glyphs[i].box;
    const GroundBox column{ImVec2(x, from.y), ImVec2(std::max(x, to.x), to.y)};
    x = column.second.x;
    if (joinable) {
      const GroundBox& run = runs.back().box;
      const GroundBox joined{ImVec2(run.first.x, std::min(run.first.y, column.first.y)),
                             ImVec2(column.second.x, std::max(run.second.y, column.second.y))};
      if (fit(joined)) {
        runs.back().end = i + 1;
        runs.back().box = joined;
        continue;
      }
    }
    joinable = fit(column);
    if (joinable) runs.push_back({i, i + 1, column});
  }
  return runs;
}

// The line as it goes on a pass: whole when it fits, else in runs; none when it cannot.
std::vector<Line> placed(const Line& line, std::size_t index, const std::vector<Line>& lines,
                         const std::vector<Glyph>& glyphs, const ImVec4& clip,
                         const std::vector<GroundBox>& others, const GroundPass& pass) {
  if (fits(line.box, clip, others, pass) && clear_of_lines(line.box, index, lines)) return {line};
  // A line off the area has no run on it either.
  if (!near(line.box, pass.area)) return {};
  // The runs lie inside the line's box: only what comes near it can come near them.
  std::vector<GroundBox> close;
  const auto keep_close = [&](const GroundBox& box) {
    if (near(line.box, box)) close.push_back(box);
  };
  std::for_each(others.begin(), others.end(), keep_close);
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (j != index) keep_close(lines[j].box);
  }
  return runs_that_fit(line, glyphs,
                       [&](const GroundBox& box) { return fits(box, clip, close, pass); });
}

// A glyph on no line of a pass that lies on its soft edge (a descender into a chip's rounded
// rows): the pixels of its quad worked out on the CPU, the pass's rounded ground over what lies
// beyond it and the glyph over that, drawn once into `list`'s current channel, and its quad made
// to shade nothing. Gives the box of those pixels, for the ground to leave out; none, drawing
// nothing, when the glyph comes near anything in `close` or the pixels cannot be worked out.
std::optional<GroundBox> compose_alone(ImDrawList& list, ImDrawChannel& content, const Glyph& g,
                                       const ImVec4& clip, std::span<const GroundBox> close,
                                       const GroundPass& pass) {
  if (!pass.edge || !fits(g.box, clip, close, pass, true)) return std::nullopt;
  const auto left = static_cast<int>(std::ceil(g.box.first.x - 0.5F));
  const auto top = static_cast<int>(std::ceil(g.box.first.y - 0.5F));
  const auto right = static_cast<int>(std::ceil(g.box.second.x - 0.5F));
  const auto bottom = static_cast<int>(std::ceil(g.box.second.y - 0.5F));
  const GroundEdge& edge = *pass.edge;
  // The rows its columns meet the soft edge in are worked out over the rounded ground; the rest
  // lie on the plain ground, the glyph alone over it, which is far cheaper to work out.
  int soft_top = bottom;
  int soft_bottom = top;
  for (const auto& [from, to] : edge.soft) {
    if (from.x < static_cast<float>(right) && to.x > static_cast<float>(left) &&
        from.y < static_cast<float>(bottom) && to.y > static_cast<float>(top)) {
      soft_top = std::min(soft_top, static_cast<int>(std::floor(from.y)));
      soft_bottom = std::max(soft_bottom, static_cast<int>(std::ceil(to.y)));
    }
  }
  soft_top = std::max(soft_top, top);
  soft_bottom = std::min(soft_bottom, bottom);
  const Quads<1> alone({quad_of(list, content, g)});
  ImDrawList under(ImGui::GetDrawListSharedData());
  begin_scratch(under);
  under.Flags = edge.flags;
  under.AddRectFilled(edge.min, edge.max, pass.ground, edge.rounding);
  add_quad(under, quad_of(list, content, g));
  std::vector<DrawnPixels> bands;
  const auto band = [&](int from, int to, bool soft) {
    if (to <= from) return true;
    auto pixels = soft ? drawn_pixels(under, left, from, right - left, to - from, edge.beyond)
                       : alone.drawn(left, from, right - left, to - from, pass.ground);
    if (pixels) bands.push_back(std::move(*pixels));
    return pixels.has_value();
  };
  if (!band(top, soft_top, false) || !band(soft_top, soft_bottom, true) ||
      !band(soft_bottom, bottom, false)) {
    return std::nullopt;
  }
  for (const DrawnPixels& pixels : bands) add_pixels(list, pixels);
  ImDrawVert* c = quad_of(list, content, g);
  for (const int k : {1, 2, 3}) c[k].pos = c[0].pos;
  return GroundBox{ImVec2(static_cast<float>(left), static_cast<float>(top)),
                   ImVec2(static_cast<float>(right), static_cast<float>(bottom))};
}

// The glyphs of lines that went on no run of a pass, each composed on a pass's soft edge where it
// can be (`compose_alone`), clear of every other glyph, of what else the channel draws and of the
// runs; but not one that is cut for a column it shares. Their boxes go to their passes'.
void compose_glyphs_alone(ImDrawList& list, ImDrawChannel& content,
                          const std::vector<Glyph>& glyphs, const std::vector<Line>& lines,
                          const std::vector<Line>& kept, const std::vector<Sliver>& slivers,
                          const std::vector<GroundBox>& others, std::span<const GroundPass> passes,
                          std::vector<std::vector<GroundBox>>& boxes) {
  if (std::none_of(passes.begin(), passes.end(), [](const GroundPass& p) { return p.edge; })) {
    return;
  }
  std::vector<bool> placed(glyphs.size(), false);
  for (const Line& run : kept) {
    std::fill(placed.begin() + run.first, placed.begin() + run.end, true);
  }
  for (const Sliver& sliver : slivers) placed[sliver.glyph] = placed[sliver.glyph - 1] = true;
  for (const Line& line : lines) {
    for (std::size_t i = line.first; i < line.end; ++i) {
      if (placed[i]) continue;
      const Glyph& g = glyphs[i];
      // Most lie on no soft edge at all; only those that do are looked at closer.
      const auto on_edge = [&](const GroundPass& pass) {
        return pass.edge && inside(g.box, pass.area) &&
               std::any_of(pass.edge->soft.begin(), pass.edge->soft.end(),
                           [&](const GroundBox& soft) { return near(g.box, soft); });
      };
      if (std::none_of(passes.begin(), passes.end(), on_edge)) continue;
      std::vector<GroundBox> close;
      for (const GroundBox& other : others) {
        if (near(g.box, other)) close.push_back(other);
      }
      for (std::size_t j = 0; j < glyphs.size(); ++j) {
        if (j != i && near(g.box, glyphs[j].box)) close.push_back(glyphs[j].box);
      }
      for (const Line& run : kept) {
        if (near(g.box, run.box)) close.push_back(run.box);
      }
      const ImVec4& clip = content._CmdBuffer[g.command].ClipRect;
      for (std::size_t p = 0; p < passes.size(); ++p) {
        if (!on_edge(passes[p])) continue;
        if (const auto box = compose_alone(list, content, g, clip, close, passes[p])) {
          boxes[p].push_back(*box);
          break;
        }
      }
    }
  }
}

}  // namespace

std::vector<std::vector<GroundBox>> draw_text_on_grounds(ImDrawList& list, ImDrawChannel& content,
                                                         std::span<const GroundPass> passes) {
  std::vector<std::vector<GroundBox>> boxes(passes.size());
  std::vector<Glyph> glyphs;
  std::vector<GroundBox> others;
  std::vector<std::pair<int, unsigned>> other_at;
  read_channel(list, content, glyphs, others, other_at);
  std::vector<Sliver> slivers;
  const auto shares = shared_pixels(glyphs, others, other_at, slivers);
  const std::vector<Line> lines = lines_of(glyphs, shares, others);
  std::vector<Line> kept;
  std::vector<ImTextureID> textures;
  std::vector<std::size_t> pass_of;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ImVec4& clip = content._CmdBuffer[glyphs[lines[i].first].command].ClipRect;
    for (std::size_t p = 0; p < passes.size(); ++p) {
      const auto runs = placed(lines[i], i, lines, glyphs, clip, others, passes[p]);
      if (runs.empty()) continue;
      kept.insert(kept.end(), runs.begin(), runs.end());
      textures.insert(textures.end(), runs.size(), passes[p].glyphs);
      pass_of.insert(pass_of.end(), runs.size(), p);
      break;
    }
  }
  compose_glyphs_alone(list, content, glyphs, lines, kept, slivers, others, passes, boxes);
  if (kept.empty()) return boxes;
  std::vector<ImU32> grounds;
  for (const std::size_t p : pass_of) grounds.push_back(passes[p].ground);
  std::vector<bool> column_before(glyphs.size(), false);
  const auto composed =
      compose_slivers(list, content, glyphs, slivers, kept, grounds, column_before);
  cut_slivers(list, content, glyphs, slivers, composed);
  retexture(content, glyphs, kept, textures);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Line& line = kept[k];
    const ImU32 ground = grounds[k];
    const auto [low, high] = line.box;
    float x = low.x;
    for (std::size_t i = line.first; i < line.end; ++i) {
      const auto [from, to] = glyphs[i].box;
      // The columns it shares with the glyph before are drawn already.
      if (column_before[i]) x = std::max(x, from.x);
      // Where two glyphs' quads overlap no pixel centre lies: what either side draws there
      // shades nothing.
      add_plain(list, x, low.y, from.x, high.y, ground);
      add_plain(list, from.x, low.y, to.x, from.y, ground);
      add_plain(list, from.x, to.y, to.x, high.y, ground);
      x = std::max(x, to.x);
    }
    boxes[pass_of[k]].push_back(line.box);
  }
  return boxes;
}

}  // namespace quorvan::client_gui
