// The interface's own words on each platform: the Mac's stay as written, Linux names the computer.
import { describe, expect, test } from "vitest";
import { actionOffered, appsOn, shortcutFor, wordsFor } from "../../../src/lib/words";

describe("platform words", () => {
  test.each([
    ["Runs entirely on this Mac", "Runs entirely on this computer"],
    ["This Mac answers with a cloud model", "This computer answers with a cloud model"],
    ["Require Touch ID or password", "Require your password"],
    ["Unlock with Touch ID or your Mac password.", "Unlock with your password."],
    ["This Mac can't confirm its owner (no Touch ID or password set).", "This computer can't confirm its owner (no password set)."],
    ["It's kept in this Mac's Keychain.", "It's kept in this computer's keyring."],
    ["Your index stays readable to your Mac user account either way.", "Your index stays readable to your user account either way."],
    ["Restore from a backup, e.g. on a new Mac.", "Restore from a backup, e.g. on a new computer."],
    ["Keep on Mac", "Keep on this computer"],
    ["Chats from WhatsApp for Mac", "Chats from WhatsApp"],
    [
      "Everything is read and indexed on this Mac. Here you choose what a cloud model may see, Apple Private Cloud included.",
      "Everything is read and indexed on this computer. Here you choose what a cloud model may see.",
    ],
    ["Built into macOS.", "Built into macOS."],
  ])("%s", (mac, linux) => {
    expect(wordsFor(mac, "mac")).toBe(mac);
    expect(wordsFor(mac, "linux")).toBe(linux);
  });

  test("shortcut hints and the actions offered", () => {
    expect([shortcutFor("N", "mac"), shortcutFor("N", "linux"), shortcutFor(",", "linux", true)]).toEqual(["⌘N", "Ctrl+N", "Ctrl ,"]);
    expect(["updateMacos", "turnOnAppleIntelligence", "downloadModel"].map((a) => actionOffered(a, "linux"))).toEqual([false, false, true]);
    expect(actionOffered("updateMacos", "mac")).toBe(true);
  });

  test("what other applications can do: only a mail draft, a link or a file is handed on off the Mac", () => {
    const mac = appsOn("mac");
    const linux = appsOn("linux");
    expect([mac.reminders, linux.reminders]).toEqual([true, false]);
    const sources = ["notes", "mail", "whatsapp", "imessage", "calendar", "reminders"];
    expect(sources.filter((s) => mac.opensSource(s))).toEqual(sources);
    expect(sources.filter((s) => linux.opensSource(s))).toEqual(["notes", "mail"]);
    expect(["whatsapp", "imessage", "mail"].filter((k) => linux.opensChannel(k))).toEqual(["mail"]);
    expect(["whatsapp", "imessage", "mail"].filter((k) => mac.opensChannel(k))).toHaveLength(3);
  });
});
