// The agent tree container: walks, edits, deep copies and its serialised
// form, byte for byte and through a real pipe.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "layout.h"
#include "stream.h"

namespace {

// Drives a tree container through three views that check each other: a recursion over the child
// links, a pre-order walk by iterator, and the bytes it writes to a stream. Most tests start from
// the same four-node tree, whose data equal their pre-order positions. On the wire each node is a
// record of its index, its parent's index and its data, and a pair of -1 ends the list. A reader
// can attach a node only to a parent it has already read, so parents must come first.
typedef Layout<int> IntLayout;
typedef IntLayout::pre_order_iterator Iter;
typedef IntLayout::sibling_iterator Sib;

// "0(1(2)3)": each node's data, its children in parentheses.
std::string Shape(const IntLayout& layout, IntLayout::Process* node) {
  // Siblings follow one another without a separator: "0(53)" is a top with children 5 and 3, so
  // sibling data should stay at one digit.
  std::string s = std::to_string(node->data);
  if (node->GetFirstChild()) {
    s += "(";
    for (auto* c = node->GetFirstChild(); c; c = c->GetNextSibling()) s += Shape(layout, c);
    s += ")";
  }
  return s;
}
std::string Shape(const IntLayout& layout) {
  return layout.begin() == layout.end() ? "" : Shape(layout, layout.begin().process);
}

std::string PreOrder(const IntLayout& layout) {
  std::string s;
  for (Iter it = layout.begin(); it != layout.end(); ++it) s += std::to_string(*it);
  return s;
}

// 0 with children 1 and 3; 1 with child 2.
void Build(IntLayout& layout) {
  Iter top = layout.set_head(0);
  Iter one = layout.append_child(top, 1);
  layout.append_child(one, 2);
  layout.append_child(top, 3);
}

// Owns both ends. After Drain w is -1, which keeps the destructor from closing that number a
// second time.
struct Pipe {
  int r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close(r);
    if (w >= 0) close(w);
  }
  std::string Drain() {
    // Without this close the loop would never see the end of the data and would block once the
    // pipe was empty.
    close(w);
    w = -1;
    std::string out;
    char b[4096];
    ssize_t n;
    while ((n = read(r, b, sizeof b)) > 0) out.append(b, size_t(n));
    return out;
  }
};

std::string Int(int v) {
  std::string s(4, '\0');
  // Highest byte first: 5 becomes 00 00 00 05 and -1 becomes four ff bytes. The shift works on an
  // unsigned value so that negative numbers are well defined.
  for (int i = 0; i < 4; i++) s[i] = char((unsigned(v) >> (24 - 8 * i)) & 0xff);
  return s;
}

std::string Serialise(IntLayout& layout) {
  Pipe p;
  Stream out(-1, p.w);
  out << layout;
  // Buffered bytes must reach the pipe before Drain closes its write end. Nobody reads meanwhile,
  // so the tree has to fit in the pipe's buffer.
  out.Flush();
  return p.Drain();
}

}  // namespace

TEST(Layout, WalksForwardBackAndAcrossSiblings) {
  IntLayout layout;
  Build(layout);
  EXPECT_EQ(Shape(layout), "0(1(2)3)");
  EXPECT_EQ(PreOrder(layout), "0123");
  EXPECT_EQ(layout.size(), 4);

  Iter it = layout.end();
  std::string back;
  for (int i = 0; i < 4; i++) back += std::to_string(*--it);
  EXPECT_EQ(back, "3210");
  EXPECT_TRUE(--it == layout.end());  // back from the first top node

  Iter top = layout.begin();
  std::string children;
  // Sibling iteration covers the direct children only, so 2, a grandchild, is missing.
  for (Sib s = layout.begin(top); s != layout.end(top); ++s) children += std::to_string(*s);
  EXPECT_EQ(children, "13");
  Sib last = layout.end(top);
  // The end of a child list still knows its parent, so stepping back from it reaches the last
  // child.
  --last;
  EXPECT_EQ(*last, 3);
  EXPECT_EQ(top.num_of_children(), 2u);

  Iter skip = layout.begin();
  skip += 1;  // at 1
  // Makes the next step pass over the subtree of 1; without it ++skip would arrive at 2.
  skip.skip_children();
  ++skip;
  EXPECT_EQ(*skip, 3);
  Iter two = layout.begin();
  two += 2;
  EXPECT_EQ(layout.depth(two), 2);
  EXPECT_EQ(layout.depth(layout.begin()), 0);
  EXPECT_EQ(*layout.parent(two), 1);
  EXPECT_TRUE(layout.parent(layout.begin()).process == nullptr);
}

TEST(Layout, EditsKeepLinksWhole) {
  IntLayout layout;
  Build(layout);
  Iter one = layout.begin();
  ++one;
  // Returns the node that follows the whole erased subtree. The iterator one refers to a deleted
  // node from here on.
  Iter next = layout.erase(one);  // 1 with its child 2
  EXPECT_EQ(*next, 3);
  EXPECT_EQ(Shape(layout), "0(3)");
  layout.insert(next, 5);  // in front of 3: the new first child
  EXPECT_EQ(Shape(layout), "0(53)");
  Iter top = layout.begin();
  // The inner call returns the new node 7, which becomes the parent of 8.
  layout.append_child(layout.append_child(top, 7), 8);
  EXPECT_EQ(PreOrder(layout), "05378");
  layout.erase_children(top);
  EXPECT_EQ(Shape(layout), "0");
  EXPECT_EQ(layout.begin(top).process, nullptr);
  layout.clear();
  EXPECT_TRUE(layout.begin() == layout.end());
  layout.set_head(9);  // an emptied layout takes a new top
  EXPECT_EQ(Shape(layout), "9");
}

TEST(Layout, CopiesAreDeep) {
  IntLayout layout;
  Build(layout);
  Iter one = layout.begin();
  ++one;
  IntLayout sub(one);  // the subtree of 1 as its own layout
  IntLayout copy(layout);
  IntLayout assigned;
  // Gives the target a node of its own, so the assignment has to replace a tree and not just fill
  // an empty one.
  assigned.set_head(42);
  assigned = layout;

  *layout.begin() = 100;
  layout.erase(one);
  EXPECT_EQ(Shape(layout), "100(3)");
  EXPECT_EQ(Shape(sub), "1(2)");
  EXPECT_EQ(Shape(copy), "0(1(2)3)");
  EXPECT_EQ(Shape(assigned), "0(1(2)3)");

  // Replace an inner node by a subtree of another layout.
  Iter three = copy.begin();
  three += 3;
  // The subtree is copied in place of 3, so sub keeps its own nodes.
  copy.replace(three, sub.begin());
  EXPECT_EQ(Shape(copy), "0(1(2)1(2))");
  EXPECT_EQ(Shape(sub), "1(2)");
}

TEST(LayoutWire, EdgeListBytes) {
  IntLayout layout;
  Build(layout);
  // In threes: (0,-1,0), (1,0,1), (2,1,2), (3,0,3), then the closing pair. The top's parent is -1.
  const std::string expected = Int(0) + Int(-1) + Int(0) + Int(1) + Int(0) + Int(1) + Int(2) +
                               Int(1) + Int(2) + Int(3) + Int(0) + Int(3) + Int(-1) + Int(-1);
  EXPECT_EQ(Serialise(layout), expected);
  // Checks the helper Int against literal bytes; the length is given because the text contains
  // zeros.
  EXPECT_EQ(expected.substr(0, 8), std::string("\0\0\0\0\xff\xff\xff\xff", 8));

  IntLayout empty;
  EXPECT_EQ(Serialise(empty), std::string(8, '\xff'));
}

TEST(LayoutWire, ReaderRebuildsTheShape) {
  IntLayout layout;
  Build(layout);
  Iter top = layout.begin();
  // Record 4 goes back to parent 0 after the deeper 2, so a parent has to be found by index and
  // not taken from the last node read.
  layout.append_child(layout.append_child(top, 4), 5);
  Pipe p;
  Stream out(-1, p.w);
  out << layout;
  out.Flush();
  Stream in(p.r, -1);
  IntLayout read;
  in >> read;
  EXPECT_EQ(Shape(read), "0(1(2)34(5))");
}

TEST(LayoutWire, ReaderRefusesAParentThatWasNotRead) {
  // Parent 5 and parent 2 (a later record) name no earlier record; index -1
  // with a real parent is no record at all.
  const std::string cases[] = {
      Int(0) + Int(-1) + Int(7) + Int(1) + Int(5) + Int(8) + Int(-1) + Int(-1),
      Int(0) + Int(-1) + Int(7) + Int(1) + Int(2) + Int(8) + Int(2) + Int(0) + Int(9) +
          Int(-1) + Int(-1),
      Int(0) + Int(-1) + Int(7) + Int(-1) + Int(0) + Int(8) + Int(-1) + Int(-1),
  };
  for (const std::string& bytes : cases) {
    Pipe p;
    ASSERT_EQ(write(p.w, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // The write end is still open, so the exception must come from the records and not from the
    // end of the data.
    Stream in(p.r, -1);
    IntLayout read;
    EXPECT_THROW(in >> read, BrokenConnection);
  }
}

TEST(LayoutWire, ConfigListTreeRoundTrips) {
  // Each node's data is now a list of varying length. Its reader must consume exactly what was
  // written, or the next node's index would be taken from the middle of a table.
  Layout<ConfigList> layout;
  Config root;
  root["host"] = "vm";
  root["agent_id"] = "0";
  Config a, b;
  a["host"] = "herd-h1";
  a["id"] = "0";
  b["host"] = "herd-h1";
  b["id"] = "1";
  auto top = layout.set_head(ConfigList{root});
  layout.append_child(top, ConfigList{a, b});
  Pipe p;
  Stream out(-1, p.w);
  out << layout;
  out.Flush();
  Stream in(p.r, -1);
  Layout<ConfigList> read;
  in >> read;
  ASSERT_EQ(read.size(), 2);
  EXPECT_EQ(read.begin()->at(0)["host"], "vm");
  auto child = read.begin();
  ++child;
  ASSERT_EQ(child->size(), 2u);
  EXPECT_EQ((*child)[1]["id"], "1");
  EXPECT_EQ((*child)[0]["host"], "herd-h1");
}
