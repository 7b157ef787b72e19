// The built page in Chromium with the fake relay: the sign-in steps (probe, trust, a changed identity,
// set-up, throttling, the device limit), the projects sheet, the account dialog and the console.
import type { Browser, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { connectedScenario, openPage, SERVER, welcome } from "./harness.mjs";
import { answerInTurn, artefact, commandLines, done, emit, fail, ops, pageSuite, showPanel } from "./pageTools";

const suite = pageSuite();

const signedOut = () => {
  const s = connectedScenario({
    welcomeValue: welcome({ servers: [{ host: SERVER, user: "ada", signedIn: false, remembered: false }] }),
  });
  // Once signed in, the service's welcome lists the server as signed in.
  s.ops.welcome = done(welcome());
  s.commands.projects = { code: 0, ok: true, data: { projects: [] }, error: null };
  return s;
};

const probeAnswer = (trust: string, extra: Record<string, unknown> = {}) =>
  done({
    origin: SERVER,
    trust,
    fingerprint: "AB:CD:EF",
    subject: "CN=Studio",
    notBefore: "2026-01-01",
    notAfter: "2027-01-01",
    info: {},
    ...extra,
  });

const title = (page: Page) => page.locator(".app-modal-title").last().textContent();
const primary = (page: Page) => page.locator(".app-modal-footer .nrv-btn--default").last();

async function openSignIn(scenario: Record<string, any>) {
  const opened = await openPage(suite.browser(), suite.url(), scenario);
  await expect.poll(() => title(opened.page)).toBe("Sign In");
  await opened.page.getByLabel("Password", { exact: true }).fill("pw-1");
  return opened;
}

describe("signing in", () => {
  it("a new certificate is shown with its fingerprint, trusted, and the sign-in goes on to the projects", async () => {
    const { page, context, errors } = await openSignIn(signedOut());
    expect(await page.getByLabel("Server (host:port)").inputValue()).toBe("studio.example");
    await answerInTurn(page, "ops", "probe", [probeAnswer("unknown"), probeAnswer("trusted")]);
    await primary(page).click();
    await expect.poll(() => title(page)).toBe("Trust this server?");
    expect(await page.locator(".app-modal-body strong").first().textContent()).toBe("studio.example");
    expect(await page.locator(".trust-fingerprint").textContent()).toBe("AB:CD:EF");
    expect(await page.locator(".trust-details").textContent()).toBe("CN=Studio · valid 2026-01-01 to 2027-01-01");
    await page.screenshot({ path: artefact("connections-trust.png") });
    await page.getByRole("button", { name: "Trust and connect" }).click();
    await expect.poll(() => page.locator(".app-modal--projects").count()).toBe(1);
    expect((await ops(page, "trust")).map(({ server, fingerprint }) => ({ server, fingerprint }))).toEqual([{ server: SERVER, fingerprint: "AB:CD:EF" }]);
    expect(await ops(page, "probe")).toEqual([
      { op: "probe", server: "studio.example" },
      { op: "probe", server: "studio.example" },
    ]);
    // The handle is sent with its "@"; no device is replaced.
    expect(await ops(page, "login")).toEqual([{ op: "login", server: SERVER, handle: "@ada", password: "pw-1", remember: true }]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a changed identity needs two presses; a login refused as untrusted after a trust decision shows its message", async () => {
    const s = signedOut();
    s.ops.trust = done();
    s.ops.login = fail("the server's certificate isn't trusted", { code: "untrusted" });
    const { page, context } = await openSignIn(s);
    await answerInTurn(page, "ops", "probe", [probeAnswer("changed", { fingerprint: "NE:W0", expected: "OL:D0" }), probeAnswer("trusted")]);
    await primary(page).click();
    await expect.poll(() => title(page)).toBe("Server identity changed");
    expect(await page.locator(".trust-fingerprint").allTextContents()).toEqual(["OL:D0", "NE:W0"]);
    const danger = page.locator(".app-modal-footer .nrv-btn--danger");
    expect(await danger.textContent()).toBe("Trust the new certificate…");
    await danger.click();
    expect(await danger.textContent()).toBe("Yes, trust NE:W0");
    await page.screenshot({ path: artefact("connections-identity-changed.png") });
    expect(await ops(page, "trust")).toEqual([]);
    await danger.click();
    await expect.poll(() => page.locator(".connection-card-error").textContent()).toBe("the server's certificate isn't trusted");
    expect((await ops(page, "trust")).map((o) => o.fingerprint)).toEqual(["NE:W0"]);
    // Probed once before and once after the trust decision; never a third time.
    expect((await ops(page, "probe")).length).toBe(2);
    expect((await ops(page, "login")).length).toBe(1);
    await context.close();
  });

  it("pressing a trust dialog's accept again while the first trust runs sends nothing more", async () => {
    const s = signedOut();
    s.ops.trust = "hold";
    const { page, context } = await openSignIn(s);
    await answerInTurn(page, "ops", "probe", [probeAnswer("unknown"), probeAnswer("trusted")]);
    await primary(page).click();
    await expect.poll(() => title(page)).toBe("Trust this server?");
    const accept = page.getByRole("button", { name: "Trust and connect" });
    await accept.click();
    await expect.poll(async () => (await ops(page, "trust")).length).toBe(1);
    await accept.click();
    await page.evaluate(() => (window as any).__fake.release("trust", { ok: true, data: null }));
    await expect.poll(() => page.locator(".app-modal--projects").count()).toBe(1);
    expect((await ops(page, "trust")).length).toBe(1);
    expect((await ops(page, "probe")).length).toBe(2);
    expect((await ops(page, "login")).length).toBe(1);
    await context.close();
  });

  it("a login refused as untrusted without a trust decision probes once more, then shows the message", async () => {
    const s = signedOut();
    s.ops.probe = probeAnswer("trusted");
    s.ops.login = fail("the server's certificate isn't trusted", { code: "untrusted" });
    const { page, context } = await openSignIn(s);
    await page.getByLabel("Server (host:port)").fill("https://studio.example");
    await page.getByLabel("Password", { exact: true }).press("Enter");
    await expect.poll(() => page.locator(".connection-card-error").textContent()).toBe("the server's certificate isn't trusted");
    expect((await ops(page, "probe")).map((o) => o.server)).toEqual(["https://studio.example", "https://studio.example"]);
    expect((await ops(page, "login")).length).toBe(2);
    await context.close();
  });

  it("set-up: different passwords send nothing, a wrong code says so", async () => {
    const s = signedOut();
    s.ops.probe = probeAnswer("trusted", { info: { needsSetup: true } });
    s.ops.setup = fail("bad setup code", { code: "bad-setup-code" });
    const { page, context } = await openSignIn(s);
    await primary(page).click();
    await expect.poll(() => title(page)).toBe("Set up this server");
    await page.getByLabel("Setup code").fill("  T8VK-W2PM ");
    await page.getByLabel("Your handle").fill("boss");
    await page.getByLabel("Password", { exact: true }).fill("correct horse");
    await page.getByLabel("Password again").fill("correct hose");
    await primary(page).click();
    expect(await page.locator(".connection-card-error").textContent()).toBe("The passwords don't match.");
    expect(await ops(page, "setup")).toEqual([]);
    await page.getByLabel("Password again").fill("correct horse");
    expect(await page.locator(".connection-card-error").count()).toBe(0);
    await page.getByLabel("Password again").press("Enter");
    await expect.poll(() => page.locator(".connection-card-error").textContent()).toBe(
      "That setup code isn't right. Check the code in the server's log.",
    );
    expect(await ops(page, "setup")).toEqual([
      { op: "setup", server: SERVER, code: "T8VK-W2PM", handle: "@boss", password: "correct horse", remember: true },
    ]);
    // The refused passwords stay in the fields but not in the page's markup.
    expect(await page.getByLabel("Password", { exact: true }).inputValue()).toBe("correct horse");
    expect(await page.content()).not.toMatch(/correct ho(r)?se/);
    await page.screenshot({ path: artefact("connections-setup.png") });
    await context.close();
  });

  it("set-up: once the server is set up the administration page opens, also when the account is read after the switch", async () => {
    const s = signedOut();
    s.ops.probe = probeAnswer("trusted", { info: { needsSetup: true } });
    s.ops.setup = done(null);
    const { page, context, errors } = await openSignIn(s);
    await primary(page).click();
    await expect.poll(() => title(page)).toBe("Set up this server");
    await page.getByLabel("Setup code").fill("T8VK-W2PM");
    await page.getByLabel("Your handle").fill("boss");
    await page.getByLabel("Password", { exact: true }).fill("correct horse");
    await page.getByLabel("Password again").fill("correct horse");
    await primary(page).click();
    await expect.poll(() => page.locator("[role=dialog]").count()).toBe(0);
    await expect.poll(() => page.locator(".menu-tab-btn--active").textContent()).toBe("Administration");
    await page.locator(".panel-frame[data-panel=admin]").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("nrv-page"))).toBe("administration");
    await page.screenshot({ path: artefact("connections-setup-done.png") });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a throttled sign-in without a wait blocks the form for 30 seconds, counted down on the button", async () => {
    const s = signedOut();
    s.ops.probe = probeAnswer("trusted");
    s.ops.login = fail("too many attempts", { code: "throttled" });
    const { page, context } = await openSignIn(s);
    // Time stands still until the test moves it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await primary(page).click();
    await expect.poll(() => primary(page).textContent()).toBe("Sign In · 30s");
    expect(await primary(page).isDisabled()).toBe(true);
    expect(await page.locator(".banner--wait").textContent()).toBe("Too many attempts. Try again in 30 seconds.");
    await page.screenshot({ path: artefact("connections-throttled.png") });
    await page.clock.runFor(1000);
    await expect.poll(() => primary(page).textContent()).toBe("Sign In · 29s");
    // Enter does nothing while the wait runs.
    await page.getByLabel("Password", { exact: true }).press("Enter");
    await page.clock.runFor(29000);
    await expect.poll(() => primary(page).textContent()).toBe("Sign In");
    expect((await ops(page, "login")).length).toBe(1);
    await context.close();
  });

  it("at the device limit one device is signed out to sign in", async () => {
    const s = signedOut();
    s.ops.probe = probeAnswer("trusted");
    const { page, context } = await openSignIn(s);
    const devices = [
      { id: "d1", name: "old-laptop", locksHeld: 1 },
      { id: "d2", name: "rig", locksHeld: 0 },
      { id: "d3", name: "tower", locksHeld: 4 },
    ];
    await answerInTurn(page, "ops", "login", [fail("device limit", { code: "device-limit", devices }), done()]);
    await primary(page).click();
    await expect.poll(() => title(page)).toBe("Device limit reached");
    expect(await page.locator(".device-line-checkouts").allTextContents()).toEqual(["1 file checked out", "No files checked out", "4 files checked out"]);
    await page.screenshot({ path: artefact("connections-device-limit.png") });
    await page.getByRole("button", { name: "Sign out old-laptop and continue" }).click();
    await expect.poll(() => page.locator(".app-modal--projects").count()).toBe(1);
    expect((await ops(page, "login")).map((o) => o.replaceDevice)).toEqual([undefined, "d1"]);
    await context.close();
  });
});

describe("reconnecting", () => {
  // Pages whose clock stands still from the start, so that a countdown reads its first value until it is run on.
  const pausedBrowser = () =>
    ({
      newContext: async (options: object) => {
        const c = await suite.browser().newContext(options);
        await c.clock.install();
        await c.clock.pauseAt(Date.now() + 1000);
        return c;
      },
    }) as unknown as Browser;
  it("a throttled remembered sign-in counts down; signing in as someone else starts with an empty handle", async () => {
    const s = connectedScenario({
      welcomeValue: welcome({ servers: [{ host: SERVER, user: "ada", signedIn: false, remembered: true, retryAfter: 20 }] }),
    });
    const { page, context, errors } = await openPage(pausedBrowser(), suite.url(), s);
    await expect.poll(() => title(page)).toBe("Reconnecting");
    expect(await page.locator(".app-modal-body p").first().textContent()).toBe("studio.example · remembered as ada");
    expect(await page.locator(".banner--wait").textContent()).toBe(
      "Too many attempts. Try again in 20 seconds. You'll be signed back in on your own; there's no need to type your password.",
    );
    await page.getByRole("button", { name: "Sign in as someone else" }).click();
    await expect.poll(() => title(page)).toBe("Sign In");
    expect(await page.getByLabel("Server (host:port)").inputValue()).toBe("studio.example");
    expect(await page.getByLabel("@username").inputValue()).toBe("");
    // An empty handle gets "@" when focused and loses a lone "@" when left.
    await page.getByLabel("@username").focus();
    expect(await page.getByLabel("@username").inputValue()).toBe("@");
    await page.getByLabel("Password", { exact: true }).focus();
    expect(await page.getByLabel("@username").inputValue()).toBe("");
    expect(errors).toEqual([]);
    await context.close();
  });
  it("every throttle of the remembered sign-in counts its wait down, also a second one of the same length", async () => {
    const s = connectedScenario({
      welcomeValue: welcome({ servers: [{ host: SERVER, user: "ada", signedIn: false, remembered: true, retryAfter: 2 }] }),
    });
    const { page, context } = await openPage(pausedBrowser(), suite.url(), s);
    await expect.poll(() => title(page)).toBe("Reconnecting");
    const wait = () => page.locator(".banner--wait").textContent();
    for (const round of [1, 2]) {
      // The service tried again and was told to wait as long as before.
      if (round === 2) await emit(page, { event: "server", host: SERVER, signedIn: false, retryAfter: 2 });
      await expect.poll(wait, { message: `throttle ${round}` }).toContain("Try again in 2 seconds.");
      await page.clock.runFor(1000);
      await expect.poll(wait).toContain("Try again in 1 seconds.");
      await page.clock.runFor(1000);
      await expect.poll(wait).toContain("Try again in 0 seconds.");
    }
    await context.close();
  });
});

describe("projects sheet", () => {
  it("lists the projects, links one with -- before its name, and joins with a code", async () => {
    const s = connectedScenario();
    s.ops.welcome = done(welcome());
    s.shell = { "shell:dialog.open": "/work/moon" };
    s.commands.projects = {
      code: 0,
      ok: true,
      data: {
        projects: [
          { id: "p 1", name: "Game", memberCount: 3, headRevision: 12 },
          { id: "p2", name: "-Moon", memberCount: 1, headRevision: 0 },
        ],
      },
      error: null,
    };
    s.commands["join -- BAD"] = { code: 1, ok: false, data: null, error: "That invite code isn't valid." };
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await page.locator(".panel-frame").first().waitFor();
    await page.getByRole("button", { name: "Connections" }).click();
    await expect.poll(() => page.locator(".project-row-name").allTextContents()).toEqual(["Game", "-Moon"]);
    expect(await title(page)).toBe("Studio");
    expect(await page.locator(".project-row-subtext").allTextContents()).toEqual(["3 members · revision 12", "1 member · revision 0"]);
    expect(await page.locator(".project-row-path").allTextContents()).toEqual(["/work/game", "No workspace folder chosen"]);
    const opened = page.locator("[data-project=Game] .project-row-action");
    expect([await opened.textContent(), await opened.isDisabled()]).toEqual(["Opened", true]);
    await page.screenshot({ path: artefact("connections-projects.png") });

    await page.locator("[data-project='-Moon'] .project-row-action").click();
    await expect.poll(() => commandLines(page)).toContain("link -- -Moon /work/moon");
    const open = (await page.evaluate(() => (window as any).__fake.calls)).find((c: any) => c.command === "shell:dialog.open");
    expect(open.args).toEqual({ title: "Choose the folder for -Moon", directory: true });

    const joinField = page.getByLabel("Project join code");
    await joinField.fill("BAD");
    await joinField.press("Enter");
    await expect.poll(() => page.locator(".project-join-error").textContent()).toBe("That invite code isn't valid.");
    await joinField.fill("  ABCD-1234 ");
    expect(await page.locator(".project-join-error").count()).toBe(0);
    const loads = (await commandLines(page)).filter((l) => l === "projects").length;
    await page.getByRole("button", { name: "Join", exact: true }).click();
    await expect.poll(() => joinField.inputValue()).toBe("");
    expect(await commandLines(page)).toContain("join -- ABCD-1234");
    await expect.poll(async () => (await commandLines(page)).filter((l) => l === "projects").length).toBe(loads + 1);
    expect(await page.getByRole("button", { name: "Join", exact: true }).isDisabled()).toBe(true);

    // Coming back to the window reloads the list quietly, even when that fails.
    s.commands.projects = { code: 4, ok: false, data: null, error: "server went away" };
    await page.evaluate((p) => ((window as any).__scenario.commands.projects = p), s.commands.projects);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(async () => (await commandLines(page)).filter((l) => l === "projects").length).toBe(loads + 2);
    expect(await page.locator(".project-join-error").count()).toBe(0);

    await page.getByRole("button", { name: "Sign Out" }).click();
    await expect.poll(() => ops(page, "logout")).toEqual([{ op: "logout", server: SERVER, forgetDevice: false }]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("a list that could not be read shows why, without the advice for an empty list", async () => {
    const s = connectedScenario();
    s.ops.welcome = done(welcome());
    s.commands.projects = { code: 1, ok: false, data: null, error: "the server could not list the projects" };
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await page.locator(".panel-frame").first().waitFor();
    await page.getByRole("button", { name: "Connections" }).click();
    await expect.poll(() => page.locator(".project-join-error").textContent()).toBe("the server could not list the projects");
    expect(await page.locator(".project-list-empty").count()).toBe(0);
    await page.screenshot({ path: artefact("connections-projects-unread.png") });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("account dialog", () => {
  it("a name and server name without spaces keep the picture at its size and stay inside the dialog", async () => {
    const s = connectedScenario();
    s.api["GET /api/account"] = { status: 200, body: { handle: "ada", displayName: "W".repeat(64), role: "member", hasAvatar: false } };
    s.api["GET /api/preferences"] = { status: 200, body: { name: "N".repeat(80) } };
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await page.locator(".panel-frame").first().waitFor();
    await page.getByRole("button", { name: "Account" }).click();
    await expect.poll(() => page.locator(".account-identity-sub").textContent()).toContain("N".repeat(80));
    const boxes = await page.evaluate(() => {
      const box = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
      const dialog = box(".account-dialog");
      const inside = (selector: string) => box(selector).left >= dialog.left && box(selector).right <= dialog.right;
      return {
        picture: box(".account-avatar-preview").width,
        name: inside(".account-identity-name"),
        sub: inside(".account-identity-sub"),
      };
    });
    await page.screenshot({ path: artefact("account-dialog-long-names.png") });
    expect(boxes).toEqual({ picture: 38, name: true, sub: true });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("saves the profile, then the picture cut to a 128 × 128 square; the password goes through the command line", async () => {
    const s = connectedScenario();
    s.api["PATCH /api/account"] = { status: 200, body: {} };
    s.api["PUT /api/account/avatar"] = { status: 200, body: {} };
    s.commands["password -- ada"] = { code: 0, ok: true, data: {}, error: null };
    const { page, context, errors } = await openPage(suite.browser(), suite.url(), s);
    await page.locator(".panel-frame").first().waitFor();
    await page.getByRole("button", { name: "Account" }).click();
    await page.locator(".account-identity").waitFor();
    expect(await page.locator(".account-identity-name").textContent()).toBe("Ada");
    expect(await page.locator(".account-identity-sub").textContent()).toBe("ada · Studio / Game");
    // No time zone on the account: the offered zone nearest to this computer's.
    const zone = await page.locator(".account-field-row select").inputValue();
    expect(zone).not.toBe("");

    await page.locator(".account-field-row input").first().fill("Ada L");
    await page.getByRole("button", { name: "Save Changes" }).click();
    await expect.poll(() => page.locator(".account-saved-note").textContent()).toBe("Saved");
    const sent = (await ops(page, "api")).filter((o) => o.method !== "GET");
    expect(sent).toEqual([{ op: "api", server: SERVER, method: "PATCH", path: "/api/account", body: { displayName: "Ada L", statusLine: "", timezone: zone } }]);

    // A 300 × 200 picture: blue in its centred 200 × 200 square, red and green at the sides.
    const png = await page.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = 300;
      c.height = 200;
      const g = c.getContext("2d")!;
      g.fillStyle = "#ff0000";
      g.fillRect(0, 0, 50, 200);
      g.fillStyle = "#0000ff";
      g.fillRect(50, 0, 200, 200);
      g.fillStyle = "#00ff00";
      g.fillRect(250, 0, 50, 200);
      return c.toDataURL("image/png").split(",")[1];
    });
    const file = { name: "me.png", mimeType: "image/png", buffer: Buffer.from(png, "base64") };
    await page.locator("input[type=file]").setInputFiles(file);
    await expect.poll(() => page.locator(".account-avatar-preview").getAttribute("src")).toMatch(/^data:image\/png;base64,/);
    expect(await page.locator(".account-saved-note").count()).toBe(0);
    await page.screenshot({ path: artefact("account-dialog.png") });
    await page.getByRole("button", { name: "Save Changes" }).click();
    await expect.poll(() => page.locator(".account-saved-note").textContent()).toBe("Saved");
    const writes = (await ops(page, "api")).filter((o) => o.method !== "GET").slice(1);
    expect(writes.map((o) => `${o.method} ${o.path}`)).toEqual(["PATCH /api/account", "PUT /api/account/avatar"]);
    expect(writes[1].contentType).toBe("image/png");
    const picture = await page.evaluate(async (b64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${b64}`;
      await image.decode();
      const c = document.createElement("canvas");
      c.width = image.width;
      c.height = image.height;
      const g = c.getContext("2d")!;
      g.drawImage(image, 0, 0);
      const at = (x: number, y: number) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
      return { w: image.width, h: image.height, corners: [at(1, 1), at(126, 126), at(1, 126), at(64, 64)] };
    }, writes[1].bodyBase64);
    expect(picture).toEqual({ w: 128, h: 128, corners: [[0, 0, 255], [0, 0, 255], [0, 0, 255], [0, 0, 255]] });
    // The same file again is taken again.
    await page.locator("input[type=file]").setInputFiles(file);
    await expect.poll(() => page.locator(".account-saved-note").count()).toBe(0);

    await page.getByRole("button", { name: "Change Password…" }).click();
    await page.getByLabel("Current password").fill("old-pw");
    await page.getByLabel("New password", { exact: true }).fill("new-pw-1");
    await page.getByLabel("Confirm new password").fill("new-pw-2");
    await page.getByLabel("Confirm new password").press("Enter");
    expect(await page.locator(".connection-card-error").textContent()).toBe("New passwords do not match.");
    expect((await commandLines(page)).filter((l) => l.startsWith("password"))).toEqual([]);
    await page.getByLabel("Confirm new password").fill("new-pw-1");
    await page.getByRole("button", { name: "Change Password", exact: true }).click();
    await expect.poll(() => page.locator(".account-saved-note").textContent()).toBe("Password changed");
    const password = (await ops(page, "command")).find((o) => o.argv[0] === "password");
    expect(password.argv).toEqual(["password", "--json", "--", "ada"]);
    expect(password.env).toEqual({ NORVANE_CURRENT_PASSWORD: "old-pw", NORVANE_NEW_PASSWORD: "new-pw-1", NORVANE_SERVER: SERVER });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("console", () => {
  async function openConsole(s: Record<string, any>) {
    const opened = await openPage(suite.browser(), suite.url(), s);
    await showPanel(opened.page, "Console");
    await opened.page.getByLabel("Command").waitFor();
    return opened;
  }
  const lines = (page: Page) => page.locator(".console-line").allTextContents();
  const consoleOps = (page: Page) => ops(page, "command").then((all) => all.filter((o) => o.text === true));

  it("masks a typed password in the echo and the recall list, sends it apart, and a recalled line runs with its own secret", async () => {
    const s = connectedScenario();
    s.commands["-p Game adduser --admin @lumo"] = { code: 0, ok: true, data: {}, error: null };
    s.texts = { "-p Game adduser --admin @lumo": "Created @lumo." };
    s.commands.bogus = { code: 2, ok: false, data: null, error: "unrecognized subcommand 'bogus'" };
    const { page, context, errors } = await openConsole(s);
    expect(await page.locator(".console-banner").textContent()).toBe("Connected to Studio / Game as ada");
    const field = page.getByLabel("Command");
    await field.fill("-p Game adduser --admin @lumo s3cret-pw");
    await field.press("Enter");
    await expect.poll(() => lines(page)).toEqual(["> -p Game adduser --admin @lumo ••••••", "Created @lumo."]);
    // The page's own -p is a global option, so the secret is the word after the handle.
    await expect.poll(() => consoleOps(page)).toHaveLength(1);
    expect((await consoleOps(page))[0]).toEqual({
      op: "command",
      argv: ["-p", "Game", "adduser", "--admin", "@lumo"],
      cwd: "/work/game",
      env: { NORVANE_NEW_PASSWORD: "s3cret-pw" },
      text: true,
    });

    await field.press("ArrowUp");
    expect(await field.inputValue()).toBe("-p Game adduser --admin @lumo ••••••");
    await field.press("Enter");
    await expect.poll(() => consoleOps(page)).toHaveLength(2);
    expect((await consoleOps(page))[1].env).toEqual({ NORVANE_NEW_PASSWORD: "s3cret-pw" });
    // An edited recalled line still holding the mask is refused, never sent.
    await field.press("ArrowUp");
    await field.press("End");
    await field.pressSequentially(" --json");
    await field.press("Enter");
    await expect.poll(() => lines(page).then((l) => l.slice(-1))).toEqual(["The password in this line is hidden; type it again."]);
    expect(await consoleOps(page)).toHaveLength(2);
    await field.press("ArrowDown");
    expect(await field.inputValue()).toBe("");

    await field.fill('add "Content/My Map');
    await field.press("Enter");
    await expect.poll(() => lines(page).then((l) => l.slice(-2))).toEqual(['> add "Content/My Map', "The quote that starts at \"Conte isn’t closed."]);
    await field.fill("bogus");
    await field.press("Enter");
    await expect.poll(() => lines(page).then((l) => l.slice(-1))).toEqual(["unrecognized subcommand 'bogus' (exit 2)"]);
    expect(await consoleOps(page)).toHaveLength(3);
    await page.screenshot({ path: artefact("console-panel.png") });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("asks for a password in place: an empty answer cancels, an answer is sent in the environment", async () => {
    const s = connectedScenario();
    const { page, context } = await openConsole(s);
    const ask = { code: 3, ok: false, data: { ask: "password" }, error: "a password is needed" };
    await answerInTurn(page, "commands", "login --server studio.example", [ask, ask, { code: 0, ok: true, data: {}, error: null }]);
    await page.evaluate(() => ((window as any).__scenario.texts = { "login --server studio.example": "Signed in as @ada." }));
    const field = page.getByLabel("Command");
    await field.fill("login --server studio.example");
    await field.press("Enter");
    const answer = page.getByLabel("Password");
    await answer.waitFor();
    expect(await answer.getAttribute("type")).toBe("password");
    expect(await page.locator(".console-prompt-symbol").textContent()).toBe("Password:");
    await answer.press("Enter");
    await expect.poll(() => lines(page)).toEqual(["> login --server studio.example", "Cancelled."]);
    await field.fill("login --server studio.example");
    await field.press("Enter");
    await answer.fill("pw-9");
    await answer.press("Enter");
    await expect.poll(() => lines(page).then((l) => l.slice(-1))).toEqual(["Signed in as @ada."]);
    const sent = await consoleOps(page);
    expect(sent.map((o) => o.env)).toEqual([{}, {}, { NORVANE_PASSWORD: "pw-9" }]);
    expect(sent[2].argv).toEqual(["login", "--server", "studio.example"]);
    await context.close();
  });
});
