// The interface prepass over ordering tables built by hand in guest RAM, the
// grouping, and the squash of candidates while their commands execute.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/ws_ui_group.h"
#include "ws_fixture.h"

namespace {

using kvtest::WsTest;

// Writes an ordering table into guest RAM: nodes one after the other from
// 0x80100, each linking to the next; the last ends the list.
class OrderingTable {
 public:
  // An empty node: the next bucket starts.
  OrderingTable& bucket() { return node({}); }
  // A node holding these commands.
  OrderingTable& node(const std::vector<uint32_t>& words) {
    nodes_.push_back(words);
    return *this;
  }
  // Lays the nodes out; returns the start address. Command i of the layout
  // (counting every command word that starts a command, in order) is at
  // cmd_addr[i].
  uint32_t write() {
    uint32_t a = kBase;
    for (size_t n = 0; n < nodes_.size(); ++n) {
      const auto& w = nodes_[n];
      const uint32_t next = n + 1 < nodes_.size() ? a + 4 + 4 * uint32_t(w.size()) : 0xFFFFFF;
      psx_write_word(a, uint32_t(w.size()) << 24 | (next & 0xFFFFFF));
      for (size_t k = 0; k < w.size(); ++k) psx_write_word(a + 4 + 4 * uint32_t(k), w[k]);
      starts_.push_back(a + 4);
      a = next;
    }
    return kBase;
  }
  // Address of the first word of node n's content.
  uint32_t content(size_t n) const { return starts_[n]; }

  static constexpr uint32_t kBase = 0x00080100;

 private:
  std::vector<std::vector<uint32_t>> nodes_;
  std::vector<uint32_t> starts_;
};

uint32_t xy(int x, int y) { return uint32_t(y & 0xFFFF) << 16 | uint32_t(x & 0xFFFF); }

// A textured 8 x 8 variable rectangle (a glyph) with its CLUT.
std::vector<uint32_t> glyph(int x, int y, uint32_t clut) { return {0x64808080, xy(x, y), clut << 16, xy(8, 8)}; }
// A textured flat quad over the box, page 0x0A.
std::vector<uint32_t> tquad(int x0, int y0, int x1, int y1) {
  return {0x2C808080, xy(x0, y0), 0x12340000, xy(x1, y0), 0x000A0000, xy(x0, y1), 0, xy(x1, y1), 0};
}
std::vector<uint32_t> sprite16(int x, int y) { return {0x7C808080, xy(x, y), 0x56780000}; }
std::vector<uint32_t> cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class WsUiTest : public WsTest {
 protected:
  void SetUp() override {
    WsTest::SetUp();
    squash(16, 9);  // 3:4
    gpu_ws_set_auto_ui_squash(1);
  }
  void TearDown() override {
    gp0_cmd_source_addr = 0xFFFFFFFFu;
    WsTest::TearDown();
  }
  static std::string json() {
    static char buf[1 << 16];
    const int n = psx_ws_ui_groups_json(buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(n));
  }
};

TEST_F(WsUiTest, OnlyTheFrontBucketOfAxisAlignedTwoDIsKept) {
  OrderingTable ot;
  ot.node(glyph(10, 10, 1))  // before the first empty node: never read
      .bucket()
      .node(cat(glyph(100, 100, 1), tquad(0, 0, 320, 240)))
      .bucket()
      .node(cat(cat(glyph(20, 20, 1), {0xE1000000}), {0x20808080, xy(0, 0), xy(10, 0), xy(0, 10)}))
      .node(cat({0x28808080, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)},
                {0x2C808080, xy(0, 0), 0, xy(10, 0), 0, xy(5, 10), 0, xy(10, 10), 0}))
      .node({0x60808080, xy(5, 5), xy(0, 500)});
  gpu_ws_prepass_linked_list(ot.write());
  ASSERT_EQ(ws_ui_prepass_count, 1);
  EXPECT_EQ(ws_ui_prepass_rank, 1);
  const WsUiCandidate& c = ws_ui_prepass[0];
  EXPECT_EQ(c.x, 20);
  EXPECT_EQ(c.w, 8);
  EXPECT_EQ(c.op, 0x64);
  EXPECT_EQ(c.src, ot.content(4));
  EXPECT_EQ(c.root, 1u) << "its index before the rank filter";
  EXPECT_EQ(c.anchor, 0);
  EXPECT_NE(c.key, 0u);
  EXPECT_EQ(ws_ui_reject[kUiRejOpcode], 3u) << "E1, a triangle, a flat quad";
  EXPECT_EQ(ws_ui_reject[kUiRejNotAxis], 1u);
  EXPECT_EQ(ws_ui_reject[kUiRejDegenerate], 1u) << "width 0, height 500";
  EXPECT_EQ(ws_ui_reject[kUiRejTooBig], 1u) << "the full-screen quad";
  EXPECT_EQ(ws_ui_reject[kUiRejRank], 1u);
  ASSERT_EQ(ws_ui_rankdrop_count, 1);
  EXPECT_EQ(ws_ui_rankdrop[0].rank, 0);
  EXPECT_EQ(ws_ui_rankdrop[0].x, 100);
}

TEST_F(WsUiTest, NodesBeforeTheFirstEmptyNodeContributeNothing) {
  OrderingTable ot;
  ot.node(glyph(10, 10, 1)).node(cat(sprite16(40, 40), {0x20000000, 0, 0, 0}));
  gpu_ws_prepass_linked_list(ot.write());
  EXPECT_EQ(ws_ui_prepass_count, 0);
  for (int r = 0; r < kUiRejN; ++r) EXPECT_EQ(ws_ui_reject[r], 0u) << r;
  EXPECT_EQ(ws_ui_prepass_rank, 0xFFFF);
}

TEST_F(WsUiTest, TheWalkIsBoundedAndReadsNothingPastANode) {
  // A node linking to itself: the walk gives up at the node bound.
  psx_write_word(0x00090000, 0x00090000);
  gpu_ws_prepass_linked_list(0x00090000);
  EXPECT_EQ(ws_ui_prepass_count, 0);
  // An empty node, then a node that links back to it: candidates found on
  // the way are dropped when the bound is reached.
  psx_write_word(0x00090100, 0x00090110);
  psx_write_word(0x00090110, 0x03000000u | 0x090100);
  psx_write_word(0x00090114, 0x7C808080);
  psx_write_word(0x00090118, xy(4, 4));
  psx_write_word(0x0009011C, 0);
  gpu_ws_prepass_linked_list(0x00090100);
  EXPECT_EQ(ws_ui_prepass_count, 0);
  // A command longer than its node ends the node; a polyline or an upload
  // does too.
  for (uint32_t op : {0x2C808080u, 0x48000000u, 0xA0000000u}) {
    OrderingTable ot;
    ot.bucket().node({op, xy(0, 0), xy(8, 8)}).node(sprite16(8, 8));
    gpu_ws_prepass_linked_list(ot.write());
    EXPECT_EQ(ws_ui_prepass_count, 1) << std::hex << op;
    EXPECT_EQ(ws_ui_reject[kUiRejOpcode], 0u) << std::hex << op;
  }
}

TEST_F(WsUiTest, OffWithoutTheSwitchOrTheSquash) {
  OrderingTable ot;
  const uint32_t start = ot.bucket().node(sprite16(40, 40)).write();
  gpu_ws_set_auto_ui_squash(0);
  gpu_ws_prepass_linked_list(start);
  EXPECT_EQ(ws_ui_prepass_count, 0);
  gpu_ws_set_auto_ui_squash(1);
  gpu_ws_configure(16, 9, 0, 0, 2);  // native wide does not squash
  gpu_ws_prepass_linked_list(start);
  EXPECT_EQ(ws_ui_prepass_count, 0);
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_prepass_linked_list(start);
  EXPECT_EQ(ws_ui_prepass_count, 1);
  // The setter clears what the prepass and the transforms left.
  ws_auto_ui_candidate_count = 5;
  gpu_ws_set_auto_ui_squash(1);
  EXPECT_EQ(ws_ui_prepass_count, 0);
  EXPECT_EQ(ws_auto_ui_candidate_count, 0u);
}

TEST_F(WsUiTest, CandidatesBeyondTheCapAreCounted) {
  OrderingTable ot;
  ot.bucket();
  std::vector<uint32_t> words;
  for (int i = 0; i < kWsUiCandidates + 3; ++i) {
    words.push_back(0x78808080);
    words.push_back(xy(i % 300, 100));
    if (words.size() == 254) {
      ot.node(words);
      words.clear();
    }
  }
  ot.node(words);
  gpu_ws_prepass_linked_list(ot.write());
  EXPECT_EQ(ws_ui_prepass_count, kWsUiCandidates);
  EXPECT_EQ(ws_ui_reject[kUiRejCap], 3u);
  EXPECT_EQ(ws_auto_ui_dense, 1);
}

TEST_F(WsUiTest, DenseScreens) {
  struct Case {
    int n;
    bool game_mode;
    bool dense;
  };
  for (const Case c : {Case{32, false, true}, Case{31, false, false}, Case{32, true, false}}) {
    reset();
    SetUp();
    gpu_ws_set_gte_game_mode(c.game_mode ? 1 : 0);
    OrderingTable ot;
    std::vector<uint32_t> words;
    // Fixed sprites down the left edge.
    for (int i = 0; i < c.n; ++i) words = cat(words, {0x74808080, xy(4, i * 7), 0});
    gpu_ws_prepass_linked_list(ot.bucket().node(words).write());
    ASSERT_EQ(ws_ui_prepass_count, c.n);
    EXPECT_EQ(ws_auto_ui_dense, c.dense ? 1 : 0) << c.n << " " << c.game_mode;
    EXPECT_EQ(ws_ui_prepass[0].anchor, c.dense ? 160 : 0) << c.n << " " << c.game_mode;
  }
}

TEST_F(WsUiTest, GlyphsOfTwoCluts) {
  // 20 pixels apart on one line, drawn one after the other: joined, so both
  // take the anchor of their span 90 .. 126 (the centre); alone the first
  // would anchor left.
  OrderingTable a;
  gpu_ws_prepass_linked_list(a.bucket().node(cat(glyph(90, 50, 0x7F01), glyph(118, 50, 0x7F02))).write());
  ASSERT_EQ(ws_ui_prepass_count, 2);
  EXPECT_EQ(ws_ui_prepass[0].anchor, 160);
  EXPECT_EQ(ws_ui_prepass[1].anchor, 160);
  // With an unrelated, distant primitive drawn between them they do not.
  OrderingTable b;
  gpu_ws_prepass_linked_list(
      b.bucket().node(cat(cat(glyph(90, 50, 0x7F01), glyph(260, 200, 0x7F03)), glyph(118, 50, 0x7F02))).write());
  ASSERT_EQ(ws_ui_prepass_count, 3);
  EXPECT_EQ(ws_ui_prepass[0].anchor, 0);
  EXPECT_EQ(ws_ui_prepass[1].anchor, 320);
  EXPECT_EQ(ws_ui_prepass[2].anchor, 160);
}

TEST_F(WsUiTest, GroupingRules) {
  struct Case {
    const char* name;
    WsUiItem a, b, c;  // c far away, drawn last
    bool joined;       // a and b
  };
  const WsUiItem far{9, 280, 8, 220, 8, 0, 0};
  const Case cases[] = {
      {"overlap in X, 4 apart in Y", {1, 10, 20, 10, 10, 0, 0}, {2, 15, 20, 24, 10, 0, 0}, far, true},
      {"overlap in X, 5 apart in Y", {1, 10, 20, 10, 10, 0, 0}, {2, 15, 20, 25, 10, 0, 0}, far, false},
      {"overlap in X, same key far in Y", {1, 10, 20, 10, 10, 0, 0}, {1, 15, 20, 100, 10, 0, 0}, far, true},
      {"touching in X is no overlap", {1, 10, 20, 10, 10, 0, 0}, {2, 30, 20, 30, 10, 0, 0}, far, false},
      {"same key, 24 apart in X", {1, 10, 8, 10, 8, 0, 0}, {1, 42, 8, 80, 8, 0, 0}, far, true},
      {"same key, 25 apart in X", {1, 10, 8, 10, 8, 0, 0}, {1, 43, 8, 10, 8, 0, 0}, far, false},
  };
  for (const auto& c : cases) {
    WsUiItem items[3] = {c.a, c.b, c.c};
    ws_ui_group_assign(items, 3, 320, 0);
    EXPECT_EQ(items[0].root == items[1].root, c.joined) << c.name;
    EXPECT_EQ(items[2].root, 2u) << c.name;
  }
  // Different keys join only when drawn one after the other.
  WsUiItem apart[3] = {{1, 10, 8, 10, 8, 0, 0}, far, {2, 38, 8, 12, 8, 0, 0}};
  ws_ui_group_assign(apart, 3, 320, 0);
  EXPECT_NE(apart[0].root, apart[2].root);
  // Dense: each alone at the centre.
  WsUiItem dense[2] = {{1, 10, 8, 10, 8, 0, 0}, {1, 12, 8, 10, 8, 0, 0}};
  ws_ui_group_assign(dense, 2, 320, 1);
  EXPECT_EQ(dense[1].root, 1u);
  EXPECT_EQ(dense[1].anchor, 160);
  ws_ui_group_assign(nullptr, 2, 320, 0);
  ws_ui_group_assign(dense, 2, 0, 0);
}

TEST_F(WsUiTest, AnchorsByThirds) {
  // W 300: a span 90 .. 110 has s = 3 (90 + 110) = 600 = 2W, one at
  // 190 .. 210 has s = 1200 = 4W; both anchor at the centre.
  struct Case {
    int x, w, anchor;
  };
  for (const Case c : {Case{90, 20, 150}, Case{89, 20, 0}, Case{190, 20, 150}, Case{191, 20, 300}}) {
    WsUiItem it{1, c.x, c.w, 0, 8, 0, 0};
    ws_ui_group_assign(&it, 1, 300, 0);
    EXPECT_EQ(it.anchor, c.anchor) << c.x;
    EXPECT_EQ(ws_ui_anchor_for_bounds(c.x, c.w, 300), c.anchor) << c.x;
  }
}

TEST_F(WsUiTest, QuadsAndBoxes) {
  OrderingTable ot;
  ot.bucket()
      .node(tquad(0, 0, 320, 240))
      .node(tquad(10, 10, 210, 110))
      .node(tquad(10, 150, 210, 200))
      .node({0x60808080, xy(10, 150), xy(200, 100)})
      .node({0x60808080, xy(10, 150), xy(200, 50)});
  gpu_ws_prepass_linked_list(ot.write());
  ASSERT_EQ(ws_ui_prepass_count, 2) << "the 200 x 50 quad and rectangle";
  EXPECT_EQ(ws_ui_reject[kUiRejTooBig], 3u);

  // Executing: a candidate quad squashes about its anchor (the group spans
  // 10 .. 210: centre), the others stay.
  struct Case {
    size_t node;
    int x[4], y[4];
    bool squashed;
  };
  const Case cases[] = {
      {1, {0, 320, 0, 320}, {0, 0, 240, 240}, false},
      {2, {10, 210, 10, 210}, {10, 10, 110, 110}, false},
      {3, {10, 210, 10, 210}, {150, 150, 200, 200}, true},
  };
  for (const auto& c : cases) {
    gp0_cmd_source_addr = ot.content(c.node);
    int x[4], y[4];
    std::memcpy(x, c.x, sizeof x);
    std::memcpy(y, c.y, sizeof y);
    EXPECT_EQ(ws_auto_ui_transform_quad(x, y), c.squashed ? 1 : 0) << c.node;
    if (c.squashed) {
      EXPECT_EQ(x[0], 160 + (-150 * 3 - 2) / 4) << "halves away from zero";
      EXPECT_EQ(x[1], 198);
    }
  }
  EXPECT_EQ(ws_auto_ui_transform_count, 1u);
  // The 200 x 50 rectangle: x and width squashed.
  gp0_cmd_source_addr = ot.content(5);
  int x = 10, w = 200;
  EXPECT_EQ(ws_auto_ui_transform_rect(&x, 150, &w, 50), 1);
  EXPECT_EQ(x, 47);  // 160 + round(-150 * 3 / 4) = 160 - 113
  EXPECT_EQ(w, 150);
  gp0_cmd_source_addr = ot.content(4);
  x = 10, w = 200;
  EXPECT_EQ(ws_auto_ui_transform_rect(&x, 150, &w, 100), 0);
  EXPECT_EQ(w, 200);
}

TEST_F(WsUiTest, FixedSprites) {
  OrderingTable ot;
  ot.bucket().node(sprite16(100, 100)).node({0x6C808080, xy(60, 60), 0});
  gpu_ws_prepass_linked_list(ot.write());
  ASSERT_EQ(ws_ui_prepass_count, 2);
  // Both alone: 100 .. 116 anchors at the centre, 60 .. 61 at the left.
  gp0_cmd_source_addr = ot.content(1);
  int x = 100;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 100, 16), 12);
  EXPECT_EQ(x, 115);  // 160 + round(-60 * 3 / 4)
  gp0_cmd_source_addr = ot.content(2);
  x = 60;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 60, 1), 1);
  EXPECT_EQ(x, 45);
  // Not a candidate: left alone unless the HUD sprite switch squashes it
  // by thirds.
  gp0_cmd_source_addr = 0x00070000;
  x = 304;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 16), 0);
  EXPECT_EQ(x, 304);
  gpu_ws_configure(16, 9, 0, 1, 1);
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 16), 12);
  EXPECT_EQ(x, 308);  // right third: 320 + round(-16 * 3 / 4)
  x = 0;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 8), 6);
  EXPECT_EQ(x, 0);
  gpu_ws_configure(4, 3, 0, 1, 0);
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 16), 0) << "no squash";
}

TEST_F(WsUiTest, SquashThroughCommandExecution) {
  // The prepass finds the sprite; executing the same packet draws it 12
  // wide about the centre.
  OrderingTable ot;
  const uint32_t start = ot.bucket().node(cat({0xE1000000, 0xE3000000, 0xE4000000 | 239u << 10 | 319u, 0xE5000000},
                                              {0x780000F8, xy(100, 100)}))
                              .write();
  gpu_ws_prepass_linked_list(start);
  ASSERT_EQ(ws_ui_prepass_count, 1);
  const uint32_t cmd = ot.content(1) + 16;
  for (uint32_t w : {0xE1000000u, 0xE3000000u, 0xE4000000u | 239u << 10 | 319u, 0xE5000000u}) gpu_write_gp0(w);
  gpu_set_gp0_source(cmd);
  gpu_write_gp0(0x780000F8);
  gpu_set_gp0_source(cmd + 4);
  gpu_write_gp0(xy(100, 100));
  const uint16_t* v = gpu_get_vram();
  EXPECT_EQ(v[100 * 1024 + 114], 0);
  EXPECT_EQ(v[100 * 1024 + 115], 0x1F);
  EXPECT_EQ(v[100 * 1024 + 126], 0x1F);
  EXPECT_EQ(v[100 * 1024 + 127], 0);
}

TEST_F(WsUiTest, AxisAlignedQuads) {
  struct Case {
    int x[4], y[4];
    int want;
  };
  const Case cases[] = {
      {{0, 10, 0, 10}, {0, 0, 5, 5}, 1},
      {{10, 0, 10, 0}, {5, 5, 0, 0}, 1},   // any vertex order
      {{0, 10, 10, 0}, {0, 5, 0, 5}, 1},
      {{3, 3, 3, 3}, {0, 0, 5, 5}, 0},     // four equal X
      {{0, 10, 0, 10}, {0, 0, 0, 0}, 0},   // no height
      {{5, 10, 5, 0}, {0, 5, 10, 5}, 0},   // a diamond
      {{0, 10, 0, 10}, {0, 0, 0, 5}, 0},   // two top-left corners
  };
  for (const auto& c : cases) EXPECT_EQ(ws_axis_aligned_quad(c.x, c.y), c.want) << c.x[0] << c.x[1] << c.x[2] << c.x[3];
}

TEST_F(WsUiTest, GroupsReport) {
  OrderingTable ot;
  gpu_ws_prepass_linked_list(
      ot.node({0x20000000, 0, 0, 0}).bucket().node(glyph(10, 10, 2)).bucket().node(glyph(30, 10, 3)).write());
  const std::string j = json();
  const char* keys[] = {"\"active\":1", "\"squash\":1", "\"dense\":0", "\"rank\":1", "\"disp_x\":0",
                        "\"disp_w\":320", "\"join_gap\":24", "\"rejected\":{\"opcode\":0,\"not_axis\":0,"
                        "\"degenerate\":0,\"too_big\":0,\"cap\":0,\"rank\":1}",
                        "\"n\":1", "\"rank_dropped\":[{\"op\":\"64\",\"rank\":0,\"x\":10,\"w\":8,\"y\":10,\"h\":8}]",
                        "\"items\":[{\"i\":0,\"op\":\"64\",\"key\":\""};
  size_t at = 0;
  for (const char* k : keys) {
    const size_t p = j.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << j;
    at = p;
  }
  EXPECT_NE(j.find("\"root\":1,\"x\":30,\"w\":8,\"y\":10,\"h\":8,\"band\":0,\"family\":2,\"anchor\":0,\"src\":\""),
            std::string::npos)
      << j;
  EXPECT_EQ(j.back(), ']');
  // A small buffer: entries stop, the text stays terminated.
  char small[150];
  const int n = psx_ws_ui_groups_json(small, sizeof small);
  EXPECT_LT(n, 150);
  EXPECT_EQ(std::strlen(small), size_t(n));
  gpu_ws_set_auto_ui_squash(0);
  EXPECT_NE(json().find("\"rank\":-1"), std::string::npos);
}

}  // namespace
