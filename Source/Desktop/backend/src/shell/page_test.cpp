/*
 * Tests the page table, its decoding helper and the capability's list of operations. The table
 * tests build small sets of files in memory, compressed with the encoder, and send requests
 * through PageTable::answer; one test uses the files built into the program instead.
 */
#include "shell/page.h"

#include <gtest/gtest.h>

#include <vector>

#include "shell/capability.h"
#include "shell/page_testutil.h"

namespace norvane::desktop::shell {
namespace {

// Owns the compressed bytes that the PageFile views point into, so it must outlive a table made
// from its files. The paths are views too and come from string literals.
struct Fixture {
  std::vector<std::string> blobs;
  std::vector<PageFile> files;
  Fixture(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    // All blobs are in place before the first view is taken in the second loop. A vector that grew
    // afterwards would move its strings, and views of short ones, stored inside the string object,
    // would dangle.
    blobs.reserve(entries.size());
    for (const auto& [path, text] : entries) blobs.push_back(testing::compressed_as_embedded(text));
    std::size_t i = 0;
    for (const auto& [path, text] : entries) files.push_back({path, blobs[i++]});
  }
};

constexpr std::string_view kSamplePolicy = "default-src 'self'";

// Runs each request through the same table and checks which file answered, its type and its
// policy. For "/docs/" the keys tried are "docs", "docs.html" and then "docs/index.html".
TEST(PageTable, AnswersEachRequestByTheLookupOrder) {
  Fixture f{{"/index.html", "entry"},
            {"/assets/index-AB12.js", "script"},
            {"/assets/a b.svg", "<svg/>"},
            {"/about.html", "about"},
            {"/docs/index.html", "docs"}};
  PageTable table(f.files, std::string(kSamplePolicy));
  struct Case {
    std::string_view request;
    std::string_view path;
    std::string_view type;
  };
  for (const Case& c : std::vector<Case>{
           {"/", "/index.html", "text/html"},
           {"", "/index.html", "text/html"},
           {"/index.html", "/index.html", "text/html"},
           {"/assets/index-AB12.js", "/assets/index-AB12.js", "text/javascript"},
           {"/assets/index-AB12.js/", "/assets/index-AB12.js", "text/javascript"},  // one trailing slash dropped
           {"/assets/a%20b.svg", "/assets/a b.svg", "image/svg+xml"},               // percent-decoded
           {"/about", "/about.html", "text/html"},                                  // + ".html"
           {"/docs/", "/docs/index.html", "text/html"},                             // + "/index.html"
           {"/assets/missing.svg", "/index.html", "text/html"},                     // falls back to the entry page
           {"/%2e%2e/etc/passwd", "/index.html", "text/html"},                      // no file outside the table
       }) {
    auto answer = table.answer(c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->path, c.path) << c.request;
    EXPECT_EQ(answer->content_type, c.type) << c.request;
    // The policy must come with HTML and be empty for scripts and images.
    EXPECT_EQ(answer->content_security_policy, c.type == "text/html" ? kSamplePolicy : "") << c.request;
  }
  // The path alone does not prove the content, so two bodies are checked after decompression: a
  // direct hit and a fallback.
  EXPECT_EQ(table.answer("/assets/index-AB12.js")->body, "script");
  EXPECT_EQ(table.answer("/nothing")->body, "entry");
}

// A table without an entry page still serves the files it has; only a name it lacks gets no
// answer.
TEST(PageTable, FailsOnlyWithoutAnEntryPageOrForDamagedData) {
  Fixture f{{"/assets/x.css", "a{}"}};
  PageTable table(f.files, std::string(kSamplePolicy));
  EXPECT_TRUE(table.answer("/assets/x.css"));
  EXPECT_FALSE(table.answer("/missing"));

  // The lookup succeeds here, so the missing answer comes from the decompression.
  const PageFile damaged[] = {{"/index.html", "not brotli at all"}};
  EXPECT_FALSE(PageTable(damaged, "").answer("/"));
}

// Checks the real build output: the page's root element, and one script and one style sheet at
// least. Only the start and end of their names are compared, as the middle part may vary.
TEST(PageTable, EmbeddedPageHasItsEntryScriptAndStyle) {
  PageTable table(embedded_page_files(), std::string(kSamplePolicy));
  auto entry = table.answer("/");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->body.find("<div id=\"root\"></div>"), std::string::npos);
  bool script = false;
  bool style = false;
  for (const PageFile& file : embedded_page_files()) {
    script |= file.path.starts_with("/assets/index-") && file.path.ends_with(".js");
    style |= file.path.starts_with("/assets/index-") && file.path.ends_with(".css");
  }
  EXPECT_TRUE(script);
  EXPECT_TRUE(style);
}

// Covers an escape at the very end, one with letters that are not hex digits and one with a single
// digit.
TEST(PercentDecode, LeavesBrokenEscapesAlone) {
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

// Permission depends on both the window's label and the exact name, so each allowed operation is
// also tried from another window.
TEST(Capability, AllowsThePagesOperationsOnTheMainWindowOnly) {
  for (std::string_view op :
       {"shell:window.minimize", "shell:window.toggleMaximize", "shell:window.close", "shell:window.isMaximized",
        "shell:window.startDragging", "shell:dialog.open", "shell:dialog.save", "shell:dialog.message",
        "shell:opener.revealItemInDir", "shell:clipboard.writeText"}) {
    EXPECT_TRUE(capability_allows("main", op)) << op;
    EXPECT_FALSE(capability_allows("other", op)) << op;
  }
  // These must stay refused even for the main window. "shell:Window.close" differs from an allowed
  // name only in one capital, which shows that case counts.
  for (std::string_view op :
       {"shell:opener.openUrl", "shell:dialog.confirm", "shell:dialog.ask", "shell:window.create",
        "shell:window.setSize", "shell:window.setPosition", "shell:window.show", "shell:window.hide",
        "shell:window.setFocus", "shell:window.setDecorations", "shell:webview.setSettings", "shell:Window.close"}) {
    EXPECT_FALSE(capability_allows("main", op)) << op;
  }
  EXPECT_EQ(refusal_text("main", "shell:opener.openUrl"),
            "the shell operation shell:opener.openUrl is not allowed for the window main");
}

}  // namespace
}  // namespace norvane::desktop::shell
