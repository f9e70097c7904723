// Tree container of the agents: one node per agent, pre-order and sibling
// iterators, deep copies of subtrees, and the serialised form in which a
// parent hands a child its subtree.
#ifndef HERD_LAYOUT_H
#define HERD_LAYOUT_H

#include <map>
#include <memory>

#include "stream.h"

// Top nodes have a null parent and form a ring closed by the sentinel `head`, which is also the
// node end() points to. Lists of children are open instead: null at both ends, with the parent
// holding the first and last child. Iterators are bare node pointers, so freeing a node leaves
// every iterator on it dangling. Code that links or unlinks a node must keep both sibling
// directions and the parent's two end pointers in step.
template <class T>
class Layout {
 public:
  // A node is not constructed as a whole: NewNode builds `data` in raw storage and sets the links
  // by hand. A new field here must be set there, and in initializehead too.
  class Process {
   public:
    Process* GetParent() const { return parent; }
    Process* GetFirstChild() const { return first_child; }
    Process* GetLastChild() const { return last_child; }
    Process* GetPrevSibling() const { return prev_sibling; }
    Process* GetNextSibling() const { return next_sibling; }
    void SetParent(Process* p) { parent = p; }
    void SetFirstChild(Process* p) { first_child = p; }
    void SetLastChild(Process* p) { last_child = p; }
    void SetPrevSibling(Process* p) { prev_sibling = p; }
    void SetNextSibling(Process* p) { next_sibling = p; }

   private:
    Process* parent;
    Process* first_child;
    Process* last_child;
    Process* prev_sibling;
    Process* next_sibling;

   public:
    T data;
  };

  class iterator_base {
   public:
    iterator_base() : process(nullptr), skip_current_children(false) {}
    explicit iterator_base(Process* p) : process(p), skip_current_children(false) {}
    iterator_base(const iterator_base&) = default;
    iterator_base& operator=(const iterator_base&) = default;

    T& operator*() const { return process->data; }
    T* operator->() const { return &process->data; }
    void skip_children() { skip_current_children = true; }
    unsigned int num_of_children() const {
      unsigned int n = 0;
      for (Process* c = process->GetFirstChild(); c; c = c->GetNextSibling()) n++;
      return n;
    }

    virtual iterator_base& operator++() = 0;
    virtual iterator_base& operator--() = 0;
    virtual iterator_base& operator+=(unsigned int n) = 0;
    virtual iterator_base& operator-=(unsigned int n) = 0;

    Process* process;

   protected:
    ~iterator_base() = default;
    // Works once: the next ++ of a pre-order iterator passes over the subtree and clears it.
    // Copies of the iterator carry the flag along.
    bool skip_current_children;
  };

  class sibling_iterator;

  class pre_order_iterator : public iterator_base {
   public:
    pre_order_iterator() = default;
    explicit pre_order_iterator(Process* p) : iterator_base(p) {}
    pre_order_iterator(const iterator_base& other) : iterator_base(other) {}
    pre_order_iterator(const pre_order_iterator&) = default;
    pre_order_iterator& operator=(const pre_order_iterator&) = default;

    bool operator==(const pre_order_iterator& o) const { return this->process == o.process; }
    bool operator!=(const pre_order_iterator& o) const { return this->process != o.process; }

    pre_order_iterator& operator++() override {
      Process* p = this->process;
      if (this->skip_current_children || !p->GetFirstChild()) {
        this->skip_current_children = false;
        // Climbs until some ancestor has a next sibling. A top node always has one because of the
        // ring, so leaving the last tree lands on the sentinel, which is end().
        while (!p->GetNextSibling()) {
          p = p->GetParent();
          if (!p) {
            this->process = nullptr;
            return *this;
          }
        }
        this->process = p->GetNextSibling();
      } else {
        this->process = p->GetFirstChild();
      }
      return *this;
    }
    pre_order_iterator& operator--() override {
      Process* p = this->process;
      // A first child is preceded by its parent; any other node by the deepest last descendant of
      // its previous sibling. From end() the previous sibling is the last top node, so this
      // reaches the last node of the whole layout.
      if (!p->GetPrevSibling()) {
        this->process = p->GetParent();
        return *this;
      }
      p = p->GetPrevSibling();
      while (p->GetLastChild()) p = p->GetLastChild();
      this->process = p;
      return *this;
    }
    pre_order_iterator& operator+=(unsigned int n) override {
      while (n-- > 0) ++*this;
      return *this;
    }
    pre_order_iterator& operator-=(unsigned int n) override {
      while (n-- > 0) --*this;
      return *this;
    }
  };

  class sibling_iterator : public iterator_base {
   public:
    sibling_iterator() : parent(nullptr) {}
    explicit sibling_iterator(Process* p) : iterator_base(p), parent(nullptr) { set_parent(); }
    sibling_iterator(const sibling_iterator&) = default;
    sibling_iterator(const iterator_base& other) : iterator_base(other), parent(nullptr) {
      set_parent();
    }
    sibling_iterator& operator=(const sibling_iterator&) = default;

    // Only the node is compared, so the end positions of two different parents are equal.
    bool operator==(const sibling_iterator& o) const { return this->process == o.process; }
    bool operator!=(const sibling_iterator& o) const { return this->process != o.process; }

    sibling_iterator& operator++() override {
      if (this->process) this->process = this->process->GetNextSibling();
      return *this;
    }
    // At the end position there is no node to step back from, so the last child is found through
    // `parent`, which must then be set, as end(node) does.
    sibling_iterator& operator--() override {
      if (this->process)
        this->process = this->process->GetPrevSibling();
      else
        this->process = parent->GetLastChild();
      return *this;
    }
    sibling_iterator& operator+=(unsigned int n) override {
      while (n-- > 0) ++*this;
      return *this;
    }
    sibling_iterator& operator-=(unsigned int n) override {
      while (n-- > 0) --*this;
      return *this;
    }
    Process* range_first() const { return parent ? parent->GetFirstChild() : nullptr; }
    Process* range_last() const { return parent ? parent->GetLastChild() : nullptr; }

    Process* parent;

   private:
    friend class Layout;
    void set_parent() { parent = this->process ? this->process->GetParent() : nullptr; }
  };

  Layout() { initializehead(); }
  explicit Layout(const T& x) {
    initializehead();
    set_head(x);
  }
  // A layout whose one top node is a copy of the subtree at `from`, which
  // may belong to another layout.
  explicit Layout(const iterator_base& from) {
    initializehead();
    set_head(from.process->data);
    // The node from set_head only gives replace a place to work on; it is freed there and a full
    // copy of the subtree takes its position.
    replace(begin(), from);
  }
  Layout(const Layout& other) {
    initializehead();
    copy(other);
  }
  ~Layout() {
    clear();
    // The sentinel's storage is released without a destructor call, since its data was never
    // constructed.
    std::allocator_traits<Alloc>::deallocate(_alloc, head, 1);
  }
  Layout& operator=(const Layout& other) {
    // Without this test a self-assignment would clear the source before copying it.
    if (this != &other) copy(other);
    return *this;
  }

  void clear() {
    while (head->GetNextSibling() != head) erase(pre_order_iterator(head->GetNextSibling()));
  }
  bool empty() const { return head->GetNextSibling() == head; }

  pre_order_iterator begin() const { return pre_order_iterator(head->GetNextSibling()); }
  pre_order_iterator end() const { return pre_order_iterator(head); }
  sibling_iterator begin(const iterator_base& node) const {
    sibling_iterator it;
    // For a leaf this is null, which equals end(node), so a loop over its children does not run.
    it.process = node.process->GetFirstChild();
    it.parent = node.process;
    return it;
  }
  sibling_iterator end(const iterator_base& node) const {
    sibling_iterator it;
    it.process = nullptr;
    it.parent = node.process;
    return it;
  }

  pre_order_iterator set_head(const T& x) { return insert(end(), x); }

  // A new node with a copy of x in front of `position` among its siblings.
  template <class Iter>
  Iter insert(Iter position, const T& x) {
    // The position must hold a node or be end(); the end of a sibling range has no node to link
    // to. In an empty layout `at` is the sentinel and its own neighbour, so the new node gets it
    // on both sides and the ring grows to two. The parent's last child never changes, because `at`
    // still follows the new node.
    Process* at = position.process;
    Process* node = NewNode(x);
    node->SetParent(at->GetParent());
    node->SetNextSibling(at);
    node->SetPrevSibling(at->GetPrevSibling());
    at->SetPrevSibling(node);
    if (!node->GetPrevSibling()) {
      if (node->GetParent()) node->GetParent()->SetFirstChild(node);
    } else {
      node->GetPrevSibling()->SetNextSibling(node);
    }
    Iter result = position;
    result.process = node;
    return result;
  }

  template <class Iter>
  Iter append_child(Iter position) {
    return append_child(position, T());
  }
  template <class Iter>
  Iter append_child(Iter position, const T& x) {
    Process* at = position.process;
    Process* node = NewNode(x);
    node->SetParent(at);
    // The old last child must be read here, before SetLastChild below replaces it.
    node->SetPrevSibling(at->GetLastChild());
    if (at->GetLastChild())
      at->GetLastChild()->SetNextSibling(node);
    else
      at->SetFirstChild(node);
    at->SetLastChild(node);
    Iter result = position;
    result.process = node;
    return result;
  }

  // Replaces the node at `position` and its subtree by a copy of the
  // subtree at `from` (of this or another layout).
  template <class Iter>
  Iter replace(Iter position, const iterator_base& from) {
    Process* start_from = from.process;
    Process* last = start_from->GetNextSibling();
    // The children are freed before anything is copied, so the two subtrees must not overlap.
    erase_children(position);
    Process* old = position.process;
    Process* node = NewNode(start_from->data);
    node->SetParent(old->GetParent());
    node->SetPrevSibling(old->GetPrevSibling());
    node->SetNextSibling(old->GetNextSibling());
    if (node->GetPrevSibling())
      node->GetPrevSibling()->SetNextSibling(node);
    else if (node->GetParent())
      node->GetParent()->SetFirstChild(node);
    if (node->GetNextSibling())
      node->GetNextSibling()->SetPrevSibling(node);
    else if (node->GetParent())
      node->GetParent()->SetLastChild(node);
    // The source data has been copied and the neighbours relinked by now. Iterators to the old
    // node are invalid from here on; the returned one points to its successor.
    FreeNode(old);

    Process* current_from = start_from;
    pre_order_iterator toit(node);
    // Walks the source in pre-order while `toit` keeps to the matching copy. For A with children B
    // and D, and C under B: B and C are appended going down, then the climb from C to B moves
    // `toit` to the copy of B, and D is appended to that node's parent. The climb from D reaches
    // A, which ends the copy before it can run into A's own siblings.
    while (current_from != last) {
      if (current_from->GetFirstChild()) {
        current_from = current_from->GetFirstChild();
        toit = append_child(toit, current_from->data);
        continue;
      }
      while (!current_from->GetNextSibling() && current_from != start_from) {
        current_from = current_from->GetParent();
        toit = parent(toit);
      }
      if (current_from == start_from) break;
      current_from = current_from->GetNextSibling();
      if (current_from != last) toit = append_child(parent(toit), current_from->data);
    }
    Iter result = position;
    result.process = node;
    return result;
  }

  // Frees the node with its subtree; the node after that subtree in
  // pre-order.
  template <class Iter>
  Iter erase(Iter it) {
    // The successor has to be found first, while the links of the node and its ancestors are still
    // whole.
    pre_order_iterator next(it.process);
    next.skip_children();
    ++next;
    erase_children(it);
    Process* node = it.process;
    // Only a child can lack a sibling on either side, so GetParent() is not null where it is used.
    // Removing the sole top node links the sentinel to itself again, which is the empty state.
    if (!node->GetPrevSibling())
      node->GetParent()->SetFirstChild(node->GetNextSibling());
    else
      node->GetPrevSibling()->SetNextSibling(node->GetNextSibling());
    if (!node->GetNextSibling())
      node->GetParent()->SetLastChild(node->GetPrevSibling());
    else
      node->GetNextSibling()->SetPrevSibling(node->GetPrevSibling());
    FreeNode(node);
    Iter result = it;
    result.process = next.process;
    return result;
  }

  void erase_children(const iterator_base& it) {
    Process* child = it.process->GetFirstChild();
    // The next sibling is read before the node is freed. Links among the dying children are not
    // repaired; only the parent's two pointers are reset. The recursion goes as deep as the
    // subtree.
    while (child) {
      Process* next = child->GetNextSibling();
      erase_children(pre_order_iterator(child));
      FreeNode(child);
      child = next;
    }
    it.process->SetFirstChild(nullptr);
    it.process->SetLastChild(nullptr);
  }

  template <class Iter>
  Iter parent(Iter position) const {
    Iter result = position;
    result.process = position.process->GetParent();
    return result;
  }

  int depth(const iterator_base& it) const {
    // A top node has depth 0, its children 1.
    int d = 0;
    for (Process* p = it.process->GetParent(); p; p = p->GetParent()) d++;
    return d;
  }

  int size() const {
    // Counts by walking every node, so the cost grows with the layout; empty() only looks at one
    // link.
    int n = 0;
    for (pre_order_iterator it = begin(); it != end(); ++it) n++;
    return n;
  }

  unsigned int num_of_children(const iterator_base& it) const { return it.num_of_children(); }

 private:
  using Alloc = std::allocator<Process>;

  // The sentinel's data is never constructed: only its links are set.
  void initializehead() {
    head = std::allocator_traits<Alloc>::allocate(_alloc, 1);
    head->SetParent(nullptr);
    head->SetFirstChild(nullptr);
    head->SetLastChild(nullptr);
    // Linked to itself, the sentinel is an empty ring, so insert and erase need no special case
    // for the first or last top node.
    head->SetPrevSibling(head);
    head->SetNextSibling(head);
  }

  void copy(const Layout& other) {
    clear();
    if (other.empty()) return;
    pre_order_iterator top = set_head(other.begin().process->data);
    replace(top, other.begin());
  }

  Process* NewNode(const T& x) {
    // Only the data is constructed, and its copy may throw; the raw storage is then given back
    // before the exception goes on. The links start as null, so callers set just those that
    // differ.
    Process* node = std::allocator_traits<Alloc>::allocate(_alloc, 1);
    try {
      ::new (static_cast<void*>(&node->data)) T(x);
    } catch (...) {
      std::allocator_traits<Alloc>::deallocate(_alloc, node, 1);
      throw;
    }
    node->SetParent(nullptr);
    node->SetFirstChild(nullptr);
    node->SetLastChild(nullptr);
    node->SetPrevSibling(nullptr);
    node->SetNextSibling(nullptr);
    return node;
  }

  void FreeNode(Process* node) {
    node->data.~T();
    std::allocator_traits<Alloc>::deallocate(_alloc, node, 1);
  }

  Process* head;
  Alloc _alloc;
};

// Records of index, parent index and data in pre-order, closed by -1 -1.
template <class T>
Stream& operator<<(Stream& stream, Layout<T>& layout) {
  using Process = typename Layout<T>::Process;
  std::map<const Process*, int> process2id;
  int id = 0;
  // Pre-order gives a parent its id before its children need it. A root with children A and C, and
  // B under A, is sent with the pairs 0 -1, 1 0, 2 1, 3 0, each followed by its data.
  for (auto it = layout.begin(); it != layout.end(); ++it, ++id) {
    process2id[it.process] = id;
    int pid = it == layout.begin() ? -1 : process2id[it.process->GetParent()];
    stream << id << pid << *it;
  }
  stream << -1 << -1;
  return stream;
}

// Adds the records read to the layout.  A parent index that names no
// earlier record breaks the stream: the sender is out of step.
template <class T>
Stream& operator>>(Stream& stream, Layout<T>& layout) {
  typedef typename Layout<T>::pre_order_iterator Iter;
  std::map<int, Iter> id2iterator;
  for (;;) {
    int id, pid;
    stream >> id >> pid;
    // The closing pair carries no data, so it must be recognised before the data is read; any
    // other negative id is refused.
    if (id == -1 && pid == -1) break;
    if (id < 0) throw BrokenConnection();
    typename std::map<int, Iter>::iterator parent = id2iterator.end();
    if (pid != -1) {
      parent = id2iterator.find(pid);
      if (parent == id2iterator.end()) throw BrokenConnection();
    }
    T data;
    stream >> data;
    // A parent index of -1 adds a top node behind those already in the layout. Nodes added before
    // a failure stay there when the exception leaves.
    Iter node = pid == -1 ? layout.insert(layout.end(), data)
                          : layout.append_child(parent->second, data);
    id2iterator[id] = node;
  }
  return stream;
}

#endif
