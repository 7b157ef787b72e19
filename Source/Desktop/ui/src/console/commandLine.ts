// Console lines: splitting a typed line into words the way a shell would, and finding the secret word
// of the commands that take one, by the command line's own definitions of those commands.

export type SplitResult = { ok: true; words: string[] } | { ok: false; message: string };

export function splitCommandLine(text: string): SplitResult {
  const chars = Array.from(text);
  const words: string[] = [];
  let word: string | null = null;
  let quote: string | null = null;
  let quoteStart = 0;
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (quote !== null) {
      if (c === quote) quote = null;
      else if (quote === '"' && c === "\\" && i + 1 < chars.length) word += chars[++i];
      else word += c;
    } else if (c === '"' || c === "'") {
      quote = c;
      quoteStart = i;
      word ??= "";
    } else if (c === "\\" && i + 1 < chars.length) {
      word = (word ?? "") + chars[++i];
    } else if (/\s/.test(c)) {
      if (word !== null) words.push(word);
      word = null;
    } else {
      word = (word ?? "") + c;
    }
  }
  if (quote !== null) {
    const from = chars.slice(quoteStart, quoteStart + 6).join("");
    return { ok: false, message: `The quote that starts at ${from} isn’t closed.` };
  }
  if (word !== null) words.push(word);
  return { ok: true, words };
}

export const SECRET_MASK = "••••••";

interface OptionDef {
  long: string;
  short?: string;
  takesValue?: boolean;
}

// The options every command accepts, before or after its command word.
const GLOBAL_OPTIONS: OptionDef[] = [
  { long: "json" },
  { long: "project", short: "p", takesValue: true },
  { long: "paths-from", takesValue: true },
  { long: "message-from", takesValue: true },
  { long: "no-daemon" },
  { long: "help", short: "h" },
];

interface SecretCommand {
  options: OptionDef[];
  // The positional slot of the secret: adduser and password take a handle and then a password, setup
  // a server and then its code.
  slot: number;
  // Whether the secret leaves the words and travels as NORVANE_NEW_PASSWORD.
  asEnvironment: boolean;
}

const SECRET_COMMANDS: Record<string, SecretCommand> = {
  adduser: { options: [{ long: "admin" }], slot: 1, asEnvironment: true },
  password: { options: [], slot: 1, asEnvironment: true },
  setup: { options: [{ long: "user", takesValue: true }, { long: "remember" }], slot: 1, asEnvironment: false },
};

const looksLikeOption = (word: string) => word.length > 1 && word.startsWith("-");

// The index of the secret word in `words`, and its command, or none.
export function findSecretWord(words: string[]): { index: number; command: SecretCommand } | null {
  let command: SecretCommand | null = null;
  let afterDashes = false;
  let positional = 0;
  const known = () => (command ? [...command.options, ...GLOBAL_OPTIONS] : GLOBAL_OPTIONS);
  for (let i = 0; i < words.length; i++) {
    const word = words[i];
    if (!afterDashes && word === "--") {
      if (!command) return null;
      afterDashes = true;
    } else if (!afterDashes && word.startsWith("--")) {
      const eq = word.indexOf("=");
      const name = word.slice(2, eq < 0 ? undefined : eq);
      const def = known().find((o) => o.long === name);
      if (def?.takesValue && eq < 0 && i + 1 < words.length && !looksLikeOption(words[i + 1])) i++;
    } else if (!afterDashes && looksLikeOption(word)) {
      const letters = Array.from(word.slice(1));
      for (let j = 0; j < letters.length; j++) {
        const def = known().find((o) => o.short === letters[j]);
        if (!def?.takesValue) continue;
        // A value option takes the rest of the word, or else the next word.
        if (j + 1 === letters.length && i + 1 < words.length && !looksLikeOption(words[i + 1])) i++;
        break;
      }
    } else if (!command) {
      if (!Object.hasOwn(SECRET_COMMANDS, word)) return null;
      command = SECRET_COMMANDS[word];
    } else {
      if (positional === command.slot) return { index: i, command };
      positional++;
    }
  }
  return null;
}

export interface HiddenPassword {
  argv: string[];
  env: Record<string, string>;
  shown: string[];
}

export function hidePasswordArgument(words: string[]): HiddenPassword {
  const found = findSecretWord(words);
  if (!found) return { argv: words, env: {}, shown: words };
  const shown = words.map((w, i) => (i === found.index ? SECRET_MASK : w));
  if (!found.command.asEnvironment) return { argv: words, env: {}, shown };
  return {
    argv: words.filter((_, i) => i !== found.index),
    env: { NORVANE_NEW_PASSWORD: words[found.index] },
    shown,
  };
}

export interface ConsoleAsk {
  label: string;
  env?: string;
  option?: string;
  masked: boolean;
}

export const CONSOLE_ASKS: Record<string, ConsoleAsk> = {
  password: { label: "Password", env: "NORVANE_PASSWORD", masked: true },
  currentPassword: { label: "Your current password", env: "NORVANE_CURRENT_PASSWORD", masked: true },
  newPassword: { label: "New password", env: "NORVANE_NEW_PASSWORD", masked: true },
  projectName: { label: "The project's name", option: "--confirm-name", masked: false },
};

export function consoleAsk(name: unknown): ConsoleAsk | null {
  return typeof name === "string" && Object.hasOwn(CONSOLE_ASKS, name) ? CONSOLE_ASKS[name] : null;
}

// The words with the option and its value added: at the end, or before the end of options ("--") when
// the line has one, where it would be read as one more path or name. A value that looks like an option
// is joined to it with "=", so that it is still taken as the option's value.
export function withOption(words: string[], option: string, value: string): string[] {
  const added = looksLikeOption(value) ? [`${option}=${value}`] : [option, value];
  const dashes = words.indexOf("--");
  return dashes < 0 ? [...words, ...added] : [...words.slice(0, dashes), ...added, ...words.slice(dashes)];
}

// One entry of the console's recall list: the text as shown (secret masked) and, kept in memory only,
// the words as typed, so a recalled line runs with its real secret and never with the mask.
export interface HistoryEntry {
  text: string;
  words: string[];
}

export const MASK_REFUSAL = "The password in this line is hidden; type it again.";

export type PreparedLine = ({ ok: true; words: string[] } & HiddenPassword) | { ok: false; message: string };

// A line entered in the console: a recalled entry left as it was runs with its own words; a line that
// still holds the mask where its secret goes is refused.
export function prepareLine(input: string, recalled: HistoryEntry | null): PreparedLine {
  let words: string[];
  if (recalled && recalled.text === input) {
    words = recalled.words;
  } else {
    const split = splitCommandLine(input);
    if (!split.ok) return split;
    words = split.words;
    const secret = findSecretWord(words);
    if (secret && words[secret.index] === SECRET_MASK) return { ok: false, message: MASK_REFUSAL };
  }
  return { ok: true, words, ...hidePasswordArgument(words) };
}
