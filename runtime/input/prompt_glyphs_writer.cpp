// Writes the button prompts' 209 glyph images as C++ source: each glyph 64 x 64 pixels of
// 0xAARRGGBB, drawn here from the program's own 5 x 7 bitmap font and a few flat shapes (key caps,
// pad buttons, a mouse, sticks, d-pads), then stored as runs of one colour. Runs on the build
// machine; the output is fully determined by this file.
//
//   prompt_glyphs_writer <output.cpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The width and height of every glyph. Shape coordinates below are written for a 64-pixel square,
// so changing this alone does not rescale the drawings.
constexpr int kSide = 64;

// The font: 7 rows of 5 columns, '#' set. Keys are UTF-8 texts of one character.
const std::map<std::string, const char*> kFont = {
    {"A", ".###.#...##...#######...##...##...#"}, {"B", "####.#...##...#####.#...##...#####."},
    {"C", ".###.#...##....#....#....#...#.###."}, {"D", "####.#...##...##...##...##...#####."},
    {"E", "######....#....####.#....#....#####"}, {"F", "######....#....####.#....#....#...."},
    {"G", ".###.#...##....#.####...##...#.####"}, {"H", "#...##...##...#######...##...##...#"},
    {"I", ".###...#....#....#....#....#...###."}, {"J", "..###...#....#....#....#.#..#..##.."},
    {"K", "#...##..#.#.#..##...#.#..#..#.#...#"}, {"L", "#....#....#....#....#....#....#####"},
    {"M", "#...###.###.#.##.#.##...##...##...#"}, {"N", "#...##...###..##.#.##..###...##...#"},
    {"O", ".###.#...##...##...##...##...#.###."}, {"P", "####.#...##...#####.#....#....#...."},
    {"Q", ".###.#...##...##...##.#.##..#..##.#"}, {"R", "####.#...##...#####.#.#..#..#.#...#"},
    {"S", ".#####....#.....###.....#....#####."}, {"T", "#####..#....#....#....#....#....#.."},
    {"U", "#...##...##...##...##...##...#.###."}, {"V", "#...##...##...##...##...#.#.#...#.."},
    {"W", "#...##...##...##.#.##.#.##.#.#.#.#."}, {"X", "#...##...#.#.#...#...#.#.#...##...#"},
    {"Y", "#...##...#.#.#...#....#....#....#.."}, {"Z", "#####....#...#...#...#...#....#####"},
    {"0", ".###.#...##..###.#.###..##...#.###."}, {"1", "..#...##....#....#....#....#...###."},
    {"2", ".###.#...#....#...#...#...#...#####"}, {"3", "#####...#...#.....#.....##...#.###."},
    {"4", "...#...##..#.#.#..#.#####...#....#."}, {"5", "######....####.....#....##...#.###."},
    {"6", "..##..#...#....####.#...##...#.###."}, {"7", "#####....#...#...#...#....#....#..."},
    {"8", ".###.#...##...#.###.#...##...#.###."}, {"9", ".###.#...##...#.####....#...#..##.."},
    {"!", "..#....#....#....#....#.........#.."}, {"\"", ".#.#..#.#..#.#....................."},
    {"#", ".#.#..#.#.#####.#.#.#####.#.#..#.#."}, {"$", "..#...#####.#...###...#.#####...#.."},
    {"%", "##...##..#...#...#...#...#..##...##"}, {"&", ".##..#..#.#.#...#...#.#.##..#..##.#"},
    {"'", "..#....#...#......................."}, {"(", "...#...#...#....#....#.....#.....#."},
    {")", ".#.....#.....#....#....#...#...#..."}, {"*", ".......#..#.#.#.###.#.#.#..#......."},
    {"+", ".......#....#..#####..#....#......."}, {",", "....................##....#...#...."},
    {"-", "...............#####..............."}, {".", "..........................##...##.."},
    {"/", ".........#...#...#...#...#........."}, {":", ".....##...##.........##...##......."},
    {";", "......##...##........##....#...#..."}, {"<", "...#...#...#...#.....#.....#.....#."},
    {"=", "..........#####.....#####.........."}, {">", ".#.....#.....#.....#...#...#...#..."},
    {"?", ".###.#...#....#...#...#.........#.."}, {"@", ".###.#...#....#.##.##.#.##.#.#.###."},
    {"[", ".###..#....#....#....#....#....###."}, {"\\", ".....#.....#.....#.....#.....#....."},
    {"]", ".###....#....#....#....#....#..###."}, {"^", "..#...#.#.#...#...................."},
    {"_", "..............................#####"}, {"`", ".#.....#.....#....................."},
    {"{", "...#...#....#...#.....#....#.....#."}, {"|", "..#....#....#....#....#....#....#.."},
    {"}", ".#.....#....#.....#...#....#...#..."}, {"~", "...........#...#.#.#...#..........."},
    {"\xC2\xA3", "..##..#..#.#...###...#....#...#####"},  // pound sign
    {"\xC2\xA4", ".....#...#.###..#.#..###.#...#....."},  // currency sign
    {"\xC2\xA7", ".###.#.....##...#.#...##.....#.###."},  // section sign
    {"\xC2\xB0", ".##..#..#.#..#..##................."},    // degree sign
    {"\xC2\xB2", ".##.....#...#...#....###..........."},  // superscript two
    {"\xC2\xB5", ".....#...##...##...##..#####.##...."},  // micro sign
    {"\xC3\xA0", ".#.....#...###.....#.#####...#.####"},  // a grave
    {"\xC3\xA7", "......###.#....#...#.###...#...#..."},  // c cedilla
    {"\xC3\xA8", ".#.....#...###.#...#######.....###."},  // e grave
    {"\xC3\xA9", "...#...#...###.#...#######.....###."},  // e acute
    {"\xC3\xB9", ".#.....#..#...##...##...##..##.##.#"},  // u grave
    {"\xE2\x82\xAC", "..###.#...####..#...####..#.....###"},  // euro sign
    {"\xC2\xA8", ".#.#..............................."},  // diaeresis
    {"\xE2\x86\x91", "..#...###.#.#.#..#....#....#....#.."},  // arrows
    {"\xE2\x86\x93", "..#....#....#....#..#.#.#.###...#.."},
    {"\xE2\x86\x90", ".......#...#...#####.#.....#......."},
    {"\xE2\x86\x92", ".......#.....#.#####...#...#......."},
};

using Image = std::vector<uint32_t>;

// Alpha is the top byte, so this is fully transparent, while the face, edge, text, body and mark
// colours below are opaque.
constexpr uint32_t kClear = 0x00000000;
constexpr uint32_t kKeyFace = 0xFFE6E6E2, kKeyEdge = 0xFF3A3A3C, kKeyText = 0xFF1E1E20;
constexpr uint32_t kPadBody = 0xFF2A2A2E, kPadText = 0xFFF2F2F2, kPadMark = 0xFFF0C030;

// Pixels outside the image are dropped here, so the shapes can run over the edge without a check
// of their own. A write replaces the old colour with no blending, which makes drawing order
// matter: later shapes cover earlier ones.
void Set(Image& img, int x, int y, uint32_t c) {
  if (x >= 0 && x < kSide && y >= 0 && y < kSide) img[y * kSide + x] = c;
}
// The right and bottom edges are exclusive: 31, 7, 33, 28 fills two columns and 21 rows.
void Rect(Image& img, int x0, int y0, int x1, int y1, uint32_t c) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) Set(img, x, y, c);
}
// Each pixel is measured against the nearest point of the box shrunk by r. Along the straight
// sides that distance never exceeds r, so only the corners are cut. For the key cap's box 3, 6,
// 61, 58 with r 7, pixel (3, 6) is measured from (10, 13): 49 + 49 is more than 49, so it stays
// clear, while (3, 13) gives exactly 49 and is filled.
bool InRounded(int x, int y, int x0, int y0, int x1, int y1, int r) {
  if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
  // The extra -1 on the far side makes up for the exclusive edge and keeps both sides alike: with
  // x0 3, x1 61 and r 7 the limits are 10 and 53, each 7 from the outermost column.
  const int cx = x < x0 + r ? x0 + r : (x >= x1 - r ? x1 - r - 1 : x);
  const int cy = y < y0 + r ? y0 + r : (y >= y1 - r ? y1 - r - 1 : y);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}
void Rounded(Image& img, int x0, int y0, int x1, int y1, int r, uint32_t c) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (InRounded(x, y, x0, y0, x1, y1, r)) Set(img, x, y, c);
}
// Distances are taken from pixel centres, hence the 0.5. A centre of 32, 32 then falls on the
// corner between the four middle pixels and the disc comes out symmetric.
void Disc(Image& img, double cx, double cy, double r, uint32_t c) {
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      if ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) <= r * r) Set(img, x, y, c);
}
// r is the outer radius and the width grows inwards: r 16 with width 5 fills the band from 11 to
// 16.
void Ring(Image& img, double cx, double cy, double r, double width, uint32_t c) {
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (d <= r && d >= r - width) Set(img, x, y, c);
    }
}
// The cross product of the edge a to b with the vector from a to p. Its sign tells on which side
// of the edge the point lies, and zero means on the line.
double Side(double ax, double ay, double bx, double by, double px, double py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}
void Triangle(Image& img, double ax, double ay, double bx, double by, double cx, double cy,
              uint32_t c) {
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double d1 = Side(ax, ay, bx, by, px, py), d2 = Side(bx, by, cx, cy, px, py),
                   d3 = Side(cx, cy, ax, ay, px, py);
      // A point is inside when it lies on the same side of all three edges. Both signs are
      // accepted, so the corners can be given in either winding, and points on an edge count as
      // inside.
      if ((d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0)) Set(img, x, y, c);
    }
}
// Fills the pixels within half the width of the segment, which gives it round ends. The two ends
// must differ, because the squared length is a divisor.
void ThickLine(Image& img, double ax, double ay, double bx, double by, double width, uint32_t c) {
  const double len = std::hypot(bx - ax, by - ay);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const double px = x + 0.5 - ax, py = y + 0.5 - ay;
      // t is the position of the closest point along the segment, 0 at a and 1 at b; clamping it
      // keeps the stroke from running on past its ends.
      const double t = std::fmax(0.0, std::fmin(1.0, (px * (bx - ax) + py * (by - ay)) / (len * len)));
      if (std::hypot(px - t * (bx - ax), py - t * (by - ay)) <= width / 2) Set(img, x, y, c);
    }
}

// The UTF-8 characters of a text, one string each.
std::vector<std::string> Characters(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0x41 is one byte, 0xC2 starts two and 0xE2
    // starts three. The text has to be valid UTF-8, since continuation bytes are not checked.
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Lines of text centred in the box, at the largest whole scale that fits.
void Text(Image& img, const std::string& text, int x0, int y0, int x1, int y1, uint32_t c) {
  // One line exists from the start, so an empty text is a single empty line and draws nothing,
  // which the unlabelled buttons rely on.
  std::vector<std::vector<std::string>> lines(1);
  for (const std::string& ch : Characters(text)) {
    if (ch == "\n")
      lines.emplace_back();
    else
      lines.back().push_back(ch);
  }
  // Starting at 1 keeps the width in the fit test positive when the text is empty.
  size_t longest = 1;
  for (const auto& line : lines) longest = std::max(longest, line.size());
  const int count = static_cast<int>(lines.size());
  // Scale 1 is also what remains when nothing fits; such text runs over its box and is cut only at
  // the image edge.
  int scale = 1;
  for (int s = 6; s >= 1; --s) {
    // A character is 5 columns plus a gap of 1, and a line is 7 rows plus a gap of 1, with no gap
    // after the last. In the key cap's 44 x 37 box, "A" gets scale 5 (25 x 35), as 6 would need 42
    // rows, and "BKSP" gets scale 1, as 2 would need 46 columns.
    if (s * (6 * static_cast<int>(longest) - 1) <= x1 - x0 && s * (8 * count - 1) <= y1 - y0) {
      scale = s;
      break;
    }
  }
  const int height = scale * (8 * count - 1);
  int top = y0 + (y1 - y0 - height) / 2;
  for (const auto& line : lines) {
    const int width = scale * (6 * static_cast<int>(line.size()) - 1);
    // Lines are centred one by one, but all share the scale chosen for the longest.
    int left = x0 + (x1 - x0 - width) / 2;
    for (const std::string& ch : line) {
      const auto found = kFont.find(ch);
      if (found != kFont.end()) {
        // The pattern is one string of rows laid end to end, so row 2, column 3 is character 13.
        // The length test in the loop leaves the cells of a shorter pattern clear instead of
        // reading past its end.
        const char* bits = found->second;
        for (int row = 0; row < 7; ++row)
          for (int col = 0; col < 5; ++col)
            if (std::strlen(bits) > static_cast<size_t>(row * 5 + col) && bits[row * 5 + col] == '#')
              Rect(img, left + col * scale, top + row * scale, left + (col + 1) * scale,
                   top + (row + 1) * scale, c);
      }
      // The position advances even when the font lacks the character, so it leaves a gap rather
      // than closing up.
      left += 6 * scale;
    }
    top += 8 * scale;
  }
}

// Everything not drawn afterwards stays transparent.
Image Blank() {
  return Image(kSide * kSide, kClear);
}

Image Key(const std::string& label) {
  Image img = Blank();
  // The face is inset by 3 pixels at the top and sides but by 6 at the bottom, which leaves the
  // thicker lower edge of a key.
  Rounded(img, 3, 6, 61, 58, 7, kKeyEdge);
  Rounded(img, 6, 9, 58, 52, 5, kKeyFace);
  Text(img, label, 10, 12, 54, 49, kKeyText);
  return img;
}

// button 0 marks the left button, 1 the right and 2 the wheel; 3 draws the wheel unmarked. The
// mark, if there is one, is written on the lower half of the body.
Image Mouse(int button, const std::string& mark) {
  Image img = Blank();
  Rounded(img, 14, 4, 50, 60, 16, kKeyEdge);
  Rounded(img, 17, 7, 47, 57, 13, kKeyFace);
  Rect(img, 31, 7, 33, 28, kKeyEdge);
  Rect(img, 17, 27, 47, 29, kKeyEdge);
  // The highlights stop at column 31 and start again at 33, so the dividing line drawn before them
  // stays visible.
  if (button == 0) Rounded(img, 18, 8, 31, 27, 6, kPadMark);
  if (button == 1) Rounded(img, 33, 8, 46, 27, 6, kPadMark);
  if (button == 2 || button == 3) Rect(img, 29, 10, 35, 24, button == 2 ? kPadMark : kKeyEdge);
  if (!mark.empty()) Text(img, mark, 20, 32, 44, 54, kKeyText);
  return img;
}

Image Button(uint32_t fill, const std::string& label, uint32_t text) {
  Image img = Blank();
  // The larger dark disc is drawn first and the fill covers all but its outer 3 pixels, leaving a
  // rim.
  Disc(img, 32, 32, 28, 0xFF141414);
  Disc(img, 32, 32, 25, fill);
  Text(img, label, 14, 14, 50, 50, text);
  return img;
}

Image Pill(const std::string& label, uint32_t fill, uint32_t text) {
  Image img = Blank();
  Rounded(img, 2, 16, 62, 48, 14, fill);
  // The 48 x 24 box limits a two-letter label by height: "L1" gets scale 3 (33 x 21), while
  // "SELECT", 35 columns wide at scale 1, stays there.
  Text(img, label, 8, 20, 56, 44, text);
  return img;
}

// The PlayStation face buttons: a dark disc and the shape in its colour.
Image PlayStationFace(int shape) {
  Image img = Blank();
  Disc(img, 32, 32, 28, kPadBody);
  switch (shape) {
    case 0:  // triangle
      // The outline comes from a second, smaller triangle in the body colour laid over the
      // coloured one. The square below is made the same way.
      Triangle(img, 32, 14, 15, 44, 49, 44, 0xFF3CC88C);
      Triangle(img, 32, 22, 21, 40, 43, 40, kPadBody);
      break;
    case 1:  // circle
      Ring(img, 32, 32, 16, 5, 0xFFE8505A);
      break;
    case 2:  // square
      // A 28-pixel square with an 18-pixel hole leaves a stroke of 5, the width also used for the
      // circle and the cross.
      Rect(img, 18, 18, 46, 46, 0xFFE890C8);
      Rect(img, 23, 23, 41, 41, kPadBody);
      break;
    default:  // cross
      ThickLine(img, 19, 19, 45, 45, 5, 0xFF78A0F0);
      ThickLine(img, 45, 19, 19, 45, 5, 0xFF78A0F0);
      break;
  }
  return img;
}

// A d-pad; `arm` 0..3 (up, down, left, right) is marked, -1 none.
Image DPad(uint32_t body, int arm) {
  Image img = Blank();
  Rounded(img, 22, 4, 42, 60, 4, body);
  Rounded(img, 4, 22, 60, 42, 4, body);
  // Left, top, right and bottom of the marked area of each arm. It is inset by 2 from the body's
  // edges, so a border of the body colour remains, and it ends before the hub.
  const int arms[4][4] = {{24, 6, 40, 22}, {24, 42, 40, 58}, {6, 24, 22, 40}, {42, 24, 58, 40}};
  if (arm >= 0) Rect(img, arms[arm][0], arms[arm][1], arms[arm][2], arms[arm][3], kPadMark);
  Disc(img, 32, 32, 5, 0xFF505058);
  return img;
}

// A stick seen from above with its name; `direction` 0..3 (up, down, left, right) adds an arrow.
Image Stick(const std::string& name, int direction) {
  Image img = Blank();
  Disc(img, 32, 32, 29, 0xFF505058);
  Disc(img, 32, 32, 22, kPadBody);
  Text(img, name, 18, 22, 46, 42, kPadText);
  if (direction >= 0) {
    // For each direction, the tip comes first and then the two corners of the base. The arrows lie
    // across the rim, with the tip just beyond it.
    const double tips[4][6] = {{32, 1, 24, 11, 40, 11},
                               {32, 63, 24, 53, 40, 53},
                               {1, 32, 11, 24, 11, 40},
                               {63, 32, 53, 24, 53, 40}};
    const double* t = tips[direction];
    Triangle(img, t[0], t[1], t[2], t[3], t[4], t[5], kPadMark);
  }
  return img;
}

// A glyph's position in this list is its number, and the tables in prompts.cpp refer to it by that
// number. Inserting, removing or moving an entry shifts all later ones, so those tables have to
// change with it.
std::vector<Image> Glyphs() {
  std::vector<Image> g;
  auto key = [&](const std::string& label) { g.push_back(Key(label)); };
  key("BKSP");
  key("ESC");
  for (int f = 1; f <= 12; ++f) key("F" + std::to_string(f));
  key("\xC2\xB2");
  // The digits run 1 to 9 and then 0, so "1" is glyph 15 and "0" is glyph 24.
  for (int d = 1; d <= 9; ++d) key(std::to_string(d));
  key("0");
  key("-");
  key("+");
  // The letters take 27 to 52 in this order, not alphabetically: A is 27, Z is 28 and B is 51.
  for (const char* letter : {"A", "Z", "E", "R", "T", "Y", "U", "I", "O", "P", "Q", "S", "D",
                             "F", "G", "H", "J", "K", "L", "M", "W", "X", "C", "V", "B", "N"})
    key(letter);
  for (const char* label :
       {"TAB", "CAPS\nLOCK", "L\nSHIFT", "L\nCTRL", "L\nALT", "SPACE", "R\nALT", "R\nSHIFT",
        "R\nCTRL", "ENTER", "PRNT\nSCRN", "SCRL\nLCK", "PAUSE", "INS", "DEL", "END", "HOME",
        "PG\nUP", "PG\nDN", "???"})
    key(label);
  // The arrow keys go up, down, left, right (73 to 76), whereas the keypad arrows that end the
  // next list go left, down, right, up (100 to 103).
  for (const char* arrow : {"\xE2\x86\x91", "\xE2\x86\x93", "\xE2\x86\x90", "\xE2\x86\x92"})
    key(arrow);
  for (const char* label : {"NUM\nLCK", "NUM\n/", "NUM\n*", "NUM\n-", "NUM\n7", "NUM\n8",
                            "NUM\n9", "NUM\n4", "NUM\n5", "NUM\n6", "NUM\n1", "NUM\n2",
                            "NUM\n3", "NUM\n+", "NUM\nENT", "NUM\n.", "NUM\n0", "NUM\nHOME",
                            "NUM\nPGUP", "NUM\nEND", "NUM\nPGDN", "NUM\nDEL", "NUM\nINS",
                            "NUM\n\xE2\x86\x90", "NUM\n\xE2\x86\x93", "NUM\n\xE2\x86\x92",
                            "NUM\n\xE2\x86\x91"})
    key(label);
  // These signs start at 104. The dollar sign is listed twice, as 108 and 137, and both entries
  // are needed to keep the numbers after them in place.
  for (const char* sign :
       {">", "<", "\xC2\xA8", "%", "$", "\xC2\xB5", "?", ".", "/", "\xC2\xA7", "&", "\xC3\xA9",
        "\"", "'", "(", "-", "\xC3\xA8", "_", "\xC3\xA7", "\xC3\xA0", ")", "=", "~", "#", "{",
        "[", "|", "`", "\\", "^", "@", "]", "}", "$", "\xC3\xB9", "*", ",", ";", ":", "!",
        "\xC2\xA3", "\xC2\xA4", "\xE2\x82\xAC", "\xC2\xB0"})
    key(sign);
  // The seven mouse pictures are 148 to 154: left, right, wheel, the buttons marked 4 and 5, then
  // wheel up and wheel down.
  g.push_back(Mouse(0, ""));
  g.push_back(Mouse(1, ""));
  g.push_back(Mouse(2, ""));
  g.push_back(Mouse(3, "4"));
  g.push_back(Mouse(3, "5"));
  g.push_back(Mouse(2, "\xE2\x86\x91"));
  g.push_back(Mouse(2, "\xE2\x86\x93"));
  key("L\nWIN");
  key("R\nWIN");
  key("MENU");
  for (int shape = 0; shape < 4; ++shape) g.push_back(PlayStationFace(shape));  // 158..161
  for (const char* shoulder : {"L1", "R1", "L2", "R2"}) g.push_back(Pill(shoulder, kPadBody, kPadText));
  g.push_back(DPad(0xFF8C8C94, -1));  // 166
  g.push_back(Pill("START", kPadBody, kPadText));
  g.push_back(Pill("SELECT", kPadBody, kPadText));
  g.push_back(Stick("L", -1));
  g.push_back(Stick("R", -1));
  g.push_back(Button(0xFFF0C828, "Y", 0xFF202020));  // 171
  g.push_back(Button(0xFFE03C3C, "B", 0xFFFFFFFF));
  g.push_back(Button(0xFF3C78E0, "X", 0xFFFFFFFF));
  g.push_back(Button(0xFF3CB44C, "A", 0xFFFFFFFF));
  g.push_back(Pill("LT", kPadBody, kPadText));
  g.push_back(Pill("RT", kPadBody, kPadText));
  g.push_back(Button(0xFFF4F4F4, "", 0));  // WHITE
  g.push_back(Button(0xFF101010, "", 0));  // BLACK
  g.push_back(DPad(0xFF4C4C54, -1));       // 179
  g.push_back(Pill("START", 0xFF4C4C54, kPadText));
  g.push_back(Pill("BACK", 0xFF4C4C54, kPadText));
  g.push_back(Stick("LS", -1));
  g.push_back(Stick("RS", -1));
  for (int arm = 0; arm < 4; ++arm) g.push_back(DPad(0xFF8C8C94, arm));  // 184..187
  for (int d = 0; d < 4; ++d) g.push_back(Stick("L", d));
  for (int d = 0; d < 4; ++d) g.push_back(Stick("R", d));
  for (int arm = 0; arm < 4; ++arm) g.push_back(DPad(0xFF4C4C54, arm));  // 196..199
  for (int d = 0; d < 4; ++d) g.push_back(Stick("LS", d));
  for (int d = 0; d < 4; ++d) g.push_back(Stick("RS", d));
  // The fully clear glyph, stored later as a single run of 4096 pixels.
  g.push_back(Blank());  // 208
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: prompt_glyphs_writer <output.cpp>\n");
    return 2;
  }
  const std::vector<Image> glyphs = Glyphs();
  // Checked before the output file is opened, so a wrong count leaves an existing file untouched.
  if (glyphs.size() != 209) {
    std::fprintf(stderr, "prompt_glyphs_writer: %zu glyphs, not 209\n", glyphs.size());
    return 1;
  }
  std::string runs, index;
  uint32_t total = 0;
  for (const Image& img : glyphs) {
    const uint32_t first = total;
    // Runs follow the pixels row by row and can continue from the end of one row into the next.
    // They start afresh with each glyph, so one glyph never shares a run with another.
    for (int i = 0; i < kSide * kSide;) {
      int j = i;
      while (j < kSide * kSide && img[j] == img[i]) ++j;
      char line[48];
      std::snprintf(line, sizeof line, "{%d,0,0x%08X},", j - i, img[i]);
      runs += line;
      // total counts runs over all glyphs, so it is both the position of the next run in the
      // shared array and the counter for line breaks.
      if (++total % 8 == 0) runs += "\n";
      i = j;
    }
    char line[48];
    // The index entry holds the glyph's first run and its number of runs; a glyph of 5 runs after
    // 100 others becomes {100,5}.
    std::snprintf(line, sizeof line, "{%u,%u},", first, total - first);
    index += line;
  }
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  // A const at namespace scope has internal linkage by default, so the generated definitions carry
  // extern to be visible to other sources.
  std::fprintf(out,
               "// Written by prompt_glyphs_writer: the button prompts' glyphs as runs.\n"
               "#include \"runtime/input/input.h\"\n\n"
               "extern const PromptGlyphRecord kPromptGlyphIndex[kPromptGlyphCount] = {\n%s\n};\n"
               "extern const PromptGlyphRun kPromptGlyphRuns[%u] = {\n%s\n};\n"
               "extern const uint32_t kPromptGlyphRunCount = %u;\n",
               index.c_str(), total, runs.c_str(), total);
  // Closing flushes what is still buffered, so a write that fails at that point also ends in exit
  // code 1.
  return std::fclose(out) == 0 ? 0 : 1;
}
