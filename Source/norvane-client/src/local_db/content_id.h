// A content id as the workspace's tables hold it: one shared, counted copy of its text per distinct id
// in the process, so the base, the server's list and the scan holding the same id keep its 64 characters
// once, a copy is a pointer, and two ids compare equal exactly when they share the copy.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace norvane::local_db {

class ContentId {
 public:
  ContentId() = default;
  // Any text is taken (not only well-formed ids); the empty text shares nothing.
  ContentId(std::string_view text);  // NOLINT(google-explicit-constructor): ids read as text
  ContentId(const std::string& text) : ContentId(std::string_view(text)) {}
  ContentId(const char* text) : ContentId(std::string_view(text)) {}
  // The same, the text's place in the set told ahead: `hashed` is hash(text), and prefetch(hashed),
  // called a while before, has the memory the look reads on its way (a large set's looks wait on it).
  ContentId(std::string_view text, std::size_t hashed);
  static std::size_t hash(std::string_view text);
  static void prefetch(std::size_t hashed);
  // Asks for the memory of the shared copy's count, ahead of copies of this id (each copy counts itself
  // there, a wait on memory when many ids are copied one after the other).
  void prefetch_count() const {
    if (node_) __builtin_prefetch(node_, 1);
  }
  ContentId(const ContentId& other) noexcept : node_(other.node_) { hold(); }
  ContentId(ContentId&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  ContentId& operator=(const ContentId& other) noexcept;
  ContentId& operator=(ContentId&& other) noexcept;
  ~ContentId() { release(); }

  std::string_view view() const { return node_ ? std::string_view(node_->text, node_->size) : std::string_view(); }
  operator std::string_view() const { return view(); }          // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(view()); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  bool empty() const { return node_ == nullptr; }
  std::size_t size() const { return node_ ? node_->size : 0; }

  friend bool operator==(const ContentId& a, const ContentId& b) { return a.node_ == b.node_; }
  friend bool operator==(const ContentId& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ContentId& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const ContentId& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const ContentId& a, const ContentId& b) {
    return a.node_ == b.node_ ? std::strong_ordering::equal : a.view() <=> b.view();
  }
  friend std::ostream& operator<<(std::ostream& os, const ContentId& id);

  // How many distinct ids the process holds (for tests).
  static std::size_t distinct_count();
  // Makes room for `distinct` ids in all, so that a load of many ids does not grow the set step by step.
  static void reserve(std::size_t distinct);

  struct Node {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    char text[1];
  };

 private:
  void hold() const {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  Node* node_ = nullptr;
};

}  // namespace norvane::local_db
