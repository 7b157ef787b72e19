// @vitest-environment node
import { describe, expect, it } from "vitest";
import { hidePasswordArgument, MASK_REFUSAL, prepareLine, SECRET_MASK, splitCommandLine } from "./commandLine";

describe("splitCommandLine", () => {
  it.each([
    ["status", ["status"]],
    ["  add   a.txt\tb.txt ", ["add", "a.txt", "b.txt"]],
    ['add "Content/My Map.umap"', ["add", "Content/My Map.umap"]],
    ["echo 'ab''cd'", ["echo", "abcd"]],
    ['say "a \\" b"', ["say", 'a " b']],
    ['say "a\\\\b"', ["say", "a\\b"]],
    ["say 'a\\b'", ["say", "a\\b"]],
    ["add My\\ Map.umap", ["add", "My Map.umap"]],
    ['x "" y', ["x", "", "y"]],
    ["x ''", ["x", ""]],
    ['a"b c"d', ["ab cd"]],
    ["", []],
  ])("%j", (line, words) => {
    expect(splitCommandLine(line)).toEqual({ ok: true, words });
  });

  it.each([
    ['add "Content/My Map', "The quote that starts at \"Conte isn’t closed."],
    ["x 'ab", "The quote that starts at 'ab isn’t closed."],
    ['x "é€😀ab', 'The quote that starts at "é€😀ab isn’t closed.'],
  ])("an open quote: %j", (line, message) => {
    expect(splitCommandLine(line)).toEqual({ ok: false, message });
  });
});

describe("hidePasswordArgument", () => {
  const M = SECRET_MASK;
  it.each([
    {
      words: ["adduser", "@lumo", "s3cret-pw"],
      argv: ["adduser", "@lumo"],
      env: { NORVANE_NEW_PASSWORD: "s3cret-pw" },
      shown: ["adduser", "@lumo", M],
    },
    // Options before the handle, global options before the command word, a value given as its own word.
    {
      words: ["adduser", "--admin", "@lumo", "pw1"],
      argv: ["adduser", "--admin", "@lumo"],
      env: { NORVANE_NEW_PASSWORD: "pw1" },
      shown: ["adduser", "--admin", "@lumo", M],
    },
    {
      words: ["--project", "Moon", "password", "@lumo", "pw2"],
      argv: ["--project", "Moon", "password", "@lumo"],
      env: { NORVANE_NEW_PASSWORD: "pw2" },
      shown: ["--project", "Moon", "password", "@lumo", M],
    },
    {
      words: ["-p", "Moon", "--json", "password", "@lumo", "pw3"],
      argv: ["-p", "Moon", "--json", "password", "@lumo"],
      env: { NORVANE_NEW_PASSWORD: "pw3" },
      shown: ["-p", "Moon", "--json", "password", "@lumo", M],
    },
    {
      words: ["-pMoon", "password", "@lumo", "pw4"],
      argv: ["-pMoon", "password", "@lumo"],
      env: { NORVANE_NEW_PASSWORD: "pw4" },
      shown: ["-pMoon", "password", "@lumo", M],
    },
    {
      words: ["--project=Moon", "adduser", "@lumo", "--project", "Sun", "pw5"],
      argv: ["--project=Moon", "adduser", "@lumo", "--project", "Sun"],
      env: { NORVANE_NEW_PASSWORD: "pw5" },
      shown: ["--project=Moon", "adduser", "@lumo", "--project", "Sun", M],
    },
    // After "--" a word that begins with "-" is the password.
    {
      words: ["password", "@lumo", "--", "-dash-pw"],
      argv: ["password", "@lumo", "--"],
      env: { NORVANE_NEW_PASSWORD: "-dash-pw" },
      shown: ["password", "@lumo", "--", M],
    },
    // setup: the code is masked but sent as it is.
    {
      words: ["setup", "--user", "@boss", "127.0.0.1:8443", "T8VK-W2PM"],
      argv: ["setup", "--user", "@boss", "127.0.0.1:8443", "T8VK-W2PM"],
      env: {},
      shown: ["setup", "--user", "@boss", "127.0.0.1:8443", M],
    },
  ])("$words", ({ words, argv, env, shown }) => {
    expect(hidePasswordArgument(words)).toEqual({ argv, env, shown });
  });

  it.each([
    [["password", "@lumo"]],
    [["adduser", "--admin", "@lumo"]],
    [["link", "@lumo", "s3cret"]],
    [["help", "adduser", "x"]],
    [["--project", "password", "adduser", "@x"]],
    [["--", "adduser", "@x", "pw"]],
    [["constructor", "a", "b"]],
  ])("nothing to hide: %j", (words) => {
    expect(hidePasswordArgument(words)).toEqual({ argv: words, env: {}, shown: words });
  });
});

describe("prepareLine", () => {
  it("a recalled entry runs with its real secret, an edited one holding the mask is refused", () => {
    const typed = prepareLine("adduser @lumo s3cret-pw", null);
    expect(typed).toMatchObject({ ok: true, env: { NORVANE_NEW_PASSWORD: "s3cret-pw" } });
    if (!typed.ok) return;
    const entry = { text: typed.shown.join(" "), words: typed.words };
    expect(entry.text).toBe(`adduser @lumo ${SECRET_MASK}`);
    expect(prepareLine(entry.text, entry)).toMatchObject({ ok: true, argv: ["adduser", "@lumo"], env: { NORVANE_NEW_PASSWORD: "s3cret-pw" } });
    expect(prepareLine(`${entry.text} --admin`, entry)).toEqual({ ok: false, message: MASK_REFUSAL });
    expect(prepareLine(`adduser @ann ${SECRET_MASK}`, null)).toEqual({ ok: false, message: MASK_REFUSAL });
    // A mask elsewhere is plain text.
    expect(prepareLine(`link ${SECRET_MASK} /tmp`, null)).toMatchObject({ ok: true, argv: ["link", SECRET_MASK, "/tmp"] });
  });
});
