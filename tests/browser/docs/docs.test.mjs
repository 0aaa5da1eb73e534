// The documentation pages in headless Chromium: every page loads without
// script errors and without asking any other origin, the self-hosting
// page's architecture selector rewrites its download and commands, and
// the guides' search, copy and status scripts work. Each page is
// screenshotted into LUMBRA_SCREENSHOTS.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { chromium } from "playwright-core";

const server = process.env.LUMBRA_TEST_SERVER;
const shots = process.env.LUMBRA_SCREENSHOTS;
assert.ok(server, "LUMBRA_TEST_SERVER names the server under test");
const origin = new URL(server).origin;

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium" });
});
after(async () => {
  await browser?.close();
});

// A page in a fresh context that fails on script errors and on requests
// outside the server's origin.
async function open(pathname, { clipboard = true, init } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  if (clipboard) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  const page = await context.newPage();
  if (init) await page.addInitScript(init);
  const problems = [];
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) problems.push("console: " + m.text());
  });
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith("data:") && new URL(u).origin !== origin) problems.push("outside request: " + u);
  });
  await page.goto(server + pathname);
  return { page, context, problems };
}

async function shoot(page, name) {
  if (!shots) return;
  await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true, animations: "disabled" });
}

async function expectedStatus() {
  const config = await (await fetch(server + "/api/upload/config")).json();
  const word = (m) => (config[m] && config[m].supported ? "已支持" : "尚未部署");
  return `当前服务：CLI ${config.client?.version || "未声明"} · 队列 ${word("queues")} · 下载密码 ${word("passwordProtection")}`;
}

test("help and developers pages", async () => {
  for (const [p, name, title] of [
    ["/help", "help", "使用帮助 · Lumbra"],
    ["/developers", "developers", "Agent 与开发者 · Lumbra"],
  ]) {
    const { page, context, problems } = await open(p);
    assert.equal(await page.title(), title);
    await shoot(page, name);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test("self-hosted architecture selector", async () => {
  const { page, context, problems } = await open("/self-hosted");
  assert.equal(await page.title(), "部署自己的服务器 · Lumbra");
  const link = page.locator("#linuxDownload");
  const commands = page.locator("#linuxCommands");
  assert.match(await link.getAttribute("href"), /\/server-releases\/linux-amd64\/2026\.10\.23\.1\/lumbra-server-linux-amd64-2026\.10\.23\.1\.tar\.gz$/);
  const first = await commands.textContent();
  const publicURL = (await (await fetch(server + "/api")).json()).server;
  assert.ok(first.includes("linux-amd64") && first.includes(publicURL + "/server-releases/"), first);
  await page.selectOption("#linuxArch", "arm64");
  const href = await link.getAttribute("href");
  assert.ok(href.includes("linux-arm64") && !href.includes("linux-amd64"), href);
  const armed = await commands.textContent();
  assert.equal(armed, first.replaceAll("linux-amd64", "linux-arm64"));
  await shoot(page, "self-hosted");
  await page.selectOption("#linuxArch", "amd64");
  assert.equal(await commands.textContent(), first);
  assert.deepEqual(problems, []);
  await context.close();
});

for (const [p, name, title, copyLabel] of [
  ["/guide", "guide", "Lumbra · 命令行操作指南", "复制命令"],
  ["/guide/powershell", "guide-powershell", "Lumbra · PowerShell 高级指南", "复制脚本"],
  ["/guide/chat", "guide-chat", "Lumbra · 聊天模式使用指南", "复制命令"],
]) {
  test(`${p}: status, search and copy`, async () => {
    const { page, context, problems } = await open(p);
    assert.equal(await page.title(), title);
    await page.locator("#status").filter({ hasText: "当前服务" }).waitFor();
    assert.equal((await page.locator("#status").textContent()).trim(), await expectedStatus());

    const sections = page.locator("main article[id]");
    const total = await sections.count();
    assert.ok(total >= 3, `${total} sections`);
    await page.fill("input[type=search]", "  no-such-command-anywhere ");
    assert.equal(await page.locator("main article[id]:visible").count(), 0);
    assert.ok(await page.locator("#empty").isVisible());
    const firstText = (await sections.first().textContent()).trim().split(/\s+/).slice(0, 1)[0];
    await page.fill("input[type=search]", firstText.toUpperCase());
    const shown = await page.locator("main article[id]:visible").count();
    assert.ok(shown >= 1 && shown <= total, `${shown} of ${total} for ${firstText}`);
    assert.ok(!(await page.locator("#empty").isVisible()));
    await page.fill("input[type=search]", "");
    assert.equal(await page.locator("main article[id]:visible").count(), total);

    const button = page.getByRole("button", { name: copyLabel }).first();
    const block = await button.evaluate((b) => b.closest(".cmd").querySelector("pre").textContent);
    await button.click();
    await page.getByRole("button", { name: "已复制" }).first().waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), block);
    await shoot(page, name);
    assert.deepEqual(problems, []);
    await context.close();
  });
}

test("guide: old anchors, refused clipboard and an unreachable capability document", async () => {
  const { page, context } = await open("/guide#setup");
  await page.waitForFunction(() => location.hash === "#basic-install");
  await context.close();

  const refused = await open("/guide", {
    clipboard: false,
    init: () => {
      Object.defineProperty(navigator, "clipboard", { value: undefined });
      document.execCommand = () => false;
    },
  });
  await refused.page.getByRole("button", { name: "复制命令" }).first().click();
  await refused.page.getByRole("button", { name: "请选中命令复制" }).first().waitFor();
  await refused.context.close();

  const context2 = await browser.newContext();
  await context2.route("**/api/upload/config", (route) => route.abort());
  const page2 = await context2.newPage();
  await page2.goto(server + "/guide/chat");
  await page2.locator("#status").filter({ hasText: "能力检查失败，请确认当前实例可访问。" }).waitFor();
  await context2.close();
});
