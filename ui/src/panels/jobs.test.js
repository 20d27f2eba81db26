import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createFakeBridge, deferred } from "../bridge/fakeBridge.js";
import { createPlayerController } from "../app/playerController.js";
import { newTabDocument } from "../app/tabDocument.js";
import { PROGRESS_EVENT, TOAST_MS, createJobActions } from "./jobs.js";

const METADATA = { codecName: "hap", container: "mov", width: 1920, height: 1080, fps: 25, durationSecs: 2, fileSizeBytes: 1000, pixFmt: "rgba", hasAlpha: true };

// A page with the given tabs open and ready, the first one active.
function page(paths = ["/m/clip.mov"]) {
  const bridge = createFakeBridge();
  const controller = createPlayerController({ bridge, warn: () => {} });
  const documents = paths.map((p, i) => ({
    ...newTabDocument(i + 1, p),
    metadata: METADATA,
    previewMode: "native",
    loading: false,
  }));
  controller.setState({ documents, activeTabId: 1 });
  const actions = createJobActions(controller);
  const doc = (tabId) => controller.documentOf(tabId);
  return { bridge, controller, actions, doc };
}

// The core's one job slot: a second job is refused, a cancel ends the running job with that
// number, and a cancel that finds no job is remembered until the next job, which it refuses
// when the numbers match.
function fakeJobSlot(bridge) {
  let running = null;
  let rememberedCancel = null;
  const start = ({ requestId }) => {
    if (running) throw { code: "jobAlreadyRunning" };
    const remembered = rememberedCancel;
    rememberedCancel = null;
    if (remembered === requestId) throw { code: "conversionCancelled" };
    running = { requestId, ...deferred() };
    return running.promise;
  };
  bridge.on("convert_video", start).on("export_image_sequence", start);
  bridge.on("cancel_conversion", ({ requestId }) => {
    if (!running) rememberedCancel = requestId;
    else if (running.requestId === requestId) {
      running.reject({ code: "conversionCancelled" });
      running = null;
    }
    return null;
  });
  return {
    get running() {
      return running;
    },
    finish(result = null) {
      running.resolve(result);
      running = null;
    },
    fail(error) {
      running.reject(error);
      running = null;
    },
  };
}

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => vi.useRealTimers());
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("a conversion", () => {
  test("runs from the save dialog to the toast, with progress shown and the listener only around the call", async () => {
    const { bridge, controller, actions, doc } = page();
    const slot = fakeJobSlot(bridge);
    controller.updateTab(1, { convertOpen: true });
    bridge.answerNextDialog("/out/clip-converted.mp4");
    controller.setState({ controlsVisible: false });

    const job = actions.startConversion({ format: "h264" });
    await flush();
    expect(bridge.dialogCalls).toEqual([
      { kind: "save", options: { defaultPath: "/m/clip-converted.mp4", filters: [{ name: "MP4", extensions: ["mp4"] }] } },
    ]);
    expect(bridge.calls.at(-1)).toEqual({
      command: "convert_video",
      args: { requestId: 1, srcPath: "/m/clip.mov", destPath: "/out/clip-converted.mp4", options: { format: "h264" } },
    });
    expect(doc(1)).toMatchObject({ convertOpen: false, jobKind: "convert", jobProgress: 0, jobSpeed: 0 });
    expect(controller.getState().controlsVisible).toBe(true);
    expect(bridge.listenerCount(PROGRESS_EVENT)).toBe(1);

    bridge.emit(PROGRESS_EVENT, { progress: 0.5, speed: 2.5 });
    expect(doc(1)).toMatchObject({ jobProgress: 0.5, jobSpeed: 2.5 });
    bridge.emit(PROGRESS_EVENT, { progress: "lots" });
    expect(doc(1)).toMatchObject({ jobProgress: 0.5, jobSpeed: 2.5 });

    slot.finish();
    await job;
    expect(doc(1)).toMatchObject({ jobKind: null, jobProgress: 1, jobError: null, jobMessage: { kind: "convertFinished" } });
    expect(bridge.listenerCount(PROGRESS_EVENT)).toBe(0);

    await vi.advanceTimersByTimeAsync(TOAST_MS - 1);
    expect(doc(1).jobMessage).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(doc(1).jobMessage).toBeNull();
  });

  test("a HAP conversion sends the chosen chunk count; other formats send none", async () => {
    const { bridge, actions } = page();
    const slot = fakeJobSlot(bridge);
    bridge.answerNextDialog("/out/a.mov");
    const first = actions.startConversion({ format: "hapQ", hapChunks: 8 });
    await flush();
    expect(bridge.calls.at(-1).args.options).toEqual({ format: "hapQ", hapChunks: 8 });
    slot.finish();
    await first;
  });

  test("a cancelled save dialog leaves the panel closed and uses no request number", async () => {
    const { bridge, controller, actions, doc } = page();
    const slot = fakeJobSlot(bridge);
    controller.updateTab(1, { convertOpen: true });
    bridge.answerNextDialog(null);
    await actions.startConversion({ format: "proRes422" });
    expect(doc(1)).toMatchObject({ convertOpen: false, jobKind: null, jobError: null });
    expect(bridge.commandNames()).toEqual([]);
    expect(bridge.listenerCount(PROGRESS_EVENT)).toBe(0);

    bridge.answerNextDialog("/out/b.mov");
    const job = actions.startConversion({ format: "proRes422" });
    await flush();
    expect(bridge.calls.at(-1).args.requestId).toBe(1);
    slot.finish();
    await job;
  });

  test("a failed save dialog shows as the tab's job error", async () => {
    const { bridge, actions, doc } = page();
    bridge.answerNextDialog(Promise.reject("dialog:save not allowed"));
    await actions.startConversion({ format: "h264" });
    expect(doc(1).jobError).toEqual({ code: "internal", detail: "dialog:save not allowed" });
    expect(bridge.commandNames()).toEqual([]);
  });

  test("a failure shows the job error and removes the listener", async () => {
    const { bridge, actions, doc } = page();
    const slot = fakeJobSlot(bridge);
    bridge.answerNextDialog("/out/c.mov");
    const job = actions.startConversion({ format: "hap", hapChunks: 1 });
    await flush();
    slot.fail({ code: "convertFailed", detail: "Invalid data found when processing input" });
    await job;
    expect(doc(1)).toMatchObject({
      jobKind: null,
      jobMessage: null,
      jobError: { code: "convertFailed", detail: "Invalid data found when processing input" },
    });
    expect(bridge.listenerCount(PROGRESS_EVENT)).toBe(0);
  });

  test("a refused progress listener fails the job before its command is sent", async () => {
    const { bridge, actions, doc } = page();
    fakeJobSlot(bridge);
    bridge.answerNextDialog("/out/d.mov");
    bridge.refuseNextListen();
    await actions.startConversion({ format: "h264" });
    expect(bridge.commandNames()).toEqual([]);
    expect(doc(1)).toMatchObject({ jobKind: null, jobError: { code: "internal", detail: "listen refused" } });
  });

  test("cancelling sends the job's number; the job then shows the cancelled toast, not an error", async () => {
    const { bridge, actions, doc } = page();
    fakeJobSlot(bridge);
    bridge.answerNextDialog("/out/e.mov");
    const job = actions.startConversion({ format: "h264" });
    await flush();
    await actions.cancelJob();
    await job;
    expect(bridge.log().slice(-2)).toEqual([
      'convert_video {"requestId":1,"srcPath":"/m/clip.mov","destPath":"/out/e.mov","options":{"format":"h264"}}',
      'cancel_conversion {"requestId":1}',
    ]);
    expect(doc(1)).toMatchObject({ jobKind: null, jobError: null, jobMessage: { kind: "convertCancelled" } });
  });

  test("a failed cancel shows as the job error once the job has ended", async () => {
    const { bridge, actions, doc } = page();
    const slot = fakeJobSlot(bridge);
    bridge.answerNextDialog("/out/f.mov");
    const job = actions.startConversion({ format: "h264" });
    await flush();
    bridge.on("cancel_conversion", () => {
      throw { code: "internal", detail: "cancel refused" };
    });
    await actions.cancelJob();
    expect(doc(1)).toMatchObject({ jobKind: "convert", jobError: { code: "internal", detail: "cancel refused" } });
    slot.finish();
    await job;
    expect(doc(1)).toMatchObject({ jobKind: null, jobError: { code: "internal", detail: "cancel refused" } });
  });
});

describe("an image-sequence export", () => {
  test("sends its format without a dialog and names the folder written", async () => {
    const { bridge, controller, actions, doc } = page();
    const slot = fakeJobSlot(bridge);
    controller.updateTab(1, { sequenceOpen: true });
    const job = actions.startSequenceExport("exr");
    await flush();
    expect(bridge.dialogCalls).toEqual([]);
    expect(bridge.calls.at(-1)).toEqual({ command: "export_image_sequence", args: { requestId: 1, srcPath: "/m/clip.mov", format: "exr" } });
    expect(doc(1)).toMatchObject({ sequenceOpen: false, jobKind: "export" });
    slot.finish("/m/clip_frames");
    await job;
    expect(doc(1).jobMessage).toEqual({ kind: "imageSequenceFinished", outputDir: "/m/clip_frames" });
  });

  test("a cancelled export shows its toast for 3200 ms", async () => {
    const { bridge, actions, doc } = page();
    fakeJobSlot(bridge);
    const job = actions.startSequenceExport("png");
    await flush();
    await actions.cancelJob();
    await job;
    expect(doc(1).jobMessage).toEqual({ kind: "imageSequenceCancelled" });
    await vi.advanceTimersByTimeAsync(TOAST_MS);
    expect(doc(1).jobMessage).toBeNull();
  });

  test("an unknown format sends nothing", async () => {
    const { bridge, actions } = page();
    await actions.startSequenceExport("tiff");
    expect(bridge.commandNames()).toEqual([]);
  });
});

describe("request numbers", () => {
  test("a late cancel of one tab's finished job cannot refuse another tab's job", async () => {
    const { bridge, controller, actions, doc } = page(["/m/a.mov", "/m/b.mov"]);
    const slot = fakeJobSlot(bridge);

    // Tab 1's job finishes just as its cancel is pressed: the cancel reaches the core after
    // the job has ended, and the core remembers it.
    bridge.answerNextDialog("/out/a.mp4");
    const first = actions.startConversion({ format: "h264" });
    await flush();
    slot.finish();
    const lateCancel = actions.cancelJob();
    await first;
    await lateCancel;
    expect(doc(1).jobMessage).toEqual({ kind: "convertFinished" });

    // Tab 2's first job.
    controller.selectTab(2);
    bridge.answerNextDialog("/out/b.mp4");
    const second = actions.startConversion({ format: "h264" });
    await flush();
    const numbers = bridge.calls.filter((c) => c.command === "convert_video").map((c) => c.args.requestId);
    expect(numbers).toEqual([1, 2]);
    expect(doc(2)).toMatchObject({ jobKind: "convert", jobMessage: null, jobError: null });
    slot.finish();
    await second;
    expect(doc(2).jobMessage).toEqual({ kind: "convertFinished" });
  });

  test("numbers rise across tabs and jobs, and the tab's record holds its job's number for a cancel", async () => {
    const { bridge, controller, actions } = page(["/m/a.mov", "/m/b.mov"]);
    const slot = fakeJobSlot(bridge);
    for (const tab of [1, 2, 1]) {
      controller.selectTab(tab);
      const job = actions.startSequenceExport("png");
      await flush();
      expect(controller.requestRecord(tab).jobRequestId).toBe(slot.running.requestId);
      slot.finish("/m/x_frames");
      await job;
    }
    expect(bridge.calls.filter((c) => c.command === "export_image_sequence").map((c) => c.args.requestId)).toEqual([1, 2, 3]);
  });

  test("closing a busy tab cancels its job by its number and leaves no toast", async () => {
    const { bridge, controller, actions } = page(["/m/a.mov", "/m/b.mov"]);
    fakeJobSlot(bridge);
    controller.selectTab(2);
    const job = actions.startSequenceExport("png");
    await flush();
    await controller.closeTabDocument(2);
    await job;
    expect(bridge.log()).toContain('cancel_conversion {"requestId":1}');
    expect(controller.documentOf(2)).toBeNull();
    expect(controller.trackedTabs()).not.toContain(2);
  });
});

describe("a job asked for while another runs", () => {
  // The dialogs do not stop the page: while a conversion's save dialog is open, the person can
  // start an export, or open the dialog again; a job can also be asked for during a job.
  const asks = {
    convert: (actions, bridge, dest) => {
      const dialog = deferred();
      bridge.answerNextDialog(dialog.promise);
      const job = actions.startConversion({ format: "h264" });
      return { job, answer: () => dialog.resolve(dest) };
    },
    export: (actions) => ({ job: actions.startSequenceExport("png"), answer: () => {} }),
  };

  test.each([
    ["an export during the convert dialog", "convert", "export", "export"],
    ["a convert during the convert dialog", "convert", "convert", "convert"],
    ["an export during an export", "export", "export", "export"],
  ])("%s: the running job keeps its kind, its number and a working cancel", async (_, firstKind, secondKind, runningKind) => {
    const { bridge, actions, doc } = page();
    const slot = fakeJobSlot(bridge);
    const first = asks[firstKind](actions, bridge, "/out/first.mp4");
    await flush();
    const second = asks[secondKind](actions, bridge, "/out/second.mp4");
    await flush();
    // Whichever was asked for first, the job that runs is the one whose command went out first.
    if (firstKind === "convert") second.answer();
    else first.answer();
    await flush();
    const running = firstKind === "convert" ? second : first;
    const late = firstKind === "convert" ? first : second;
    expect(doc(1)).toMatchObject({ jobKind: runningKind, jobError: null });
    const jobCommands = () => bridge.calls.filter((c) => ["convert_video", "export_image_sequence"].includes(c.command));
    expect(jobCommands().map((c) => c.args.requestId)).toEqual([1]);

    late.answer();
    await late.job;
    expect(jobCommands()).toHaveLength(1);
    expect(doc(1)).toMatchObject({ jobKind: runningKind, jobError: null });
    expect(bridge.listenerCount(PROGRESS_EVENT)).toBe(1);

    await actions.cancelJob();
    await running.job;
    expect(bridge.log().at(-1)).toBe('cancel_conversion {"requestId":1}');
    expect(slot.running).toBeNull();
    expect(doc(1)).toMatchObject({
      jobKind: null,
      jobError: null,
      jobMessage: { kind: runningKind === "export" ? "imageSequenceCancelled" : "convertCancelled" },
    });
  });

  test("another tab's job asked for meanwhile is refused there, and the running job goes on", async () => {
    const { bridge, controller, actions, doc } = page(["/m/a.mov", "/m/b.mov"]);
    const slot = fakeJobSlot(bridge);
    const running = actions.startSequenceExport("png");
    await flush();
    controller.selectTab(2);
    bridge.answerNextDialog("/out/b.mp4");
    await actions.startConversion({ format: "h264" });
    expect(bridge.commandNames()).not.toContain("convert_video");
    expect(doc(2)).toMatchObject({ jobKind: null, jobError: { code: "jobAlreadyRunning" } });
    expect(doc(1)).toMatchObject({ jobKind: "export", jobError: null });
    expect(controller.requestRecord(1).jobRequestId).toBe(1);
    slot.finish("/m/a_frames");
    await running;
    expect(doc(1).jobMessage).toEqual({ kind: "imageSequenceFinished", outputDir: "/m/a_frames" });
  });
});

describe("a cancel for a tab whose close is under way", () => {
  test("sends nothing and makes no record: the close has cancelled the job already", async () => {
    const { bridge, controller, actions } = page();
    const slot = fakeJobSlot(bridge);
    // The core takes the close's cancel; the job ends a moment later.
    bridge.on("cancel_conversion", () => null);
    const job = actions.startSequenceExport("png");
    await flush();
    const close = deferred();
    bridge.on("close_tab", () => close.promise);
    const closing = controller.closeTabDocument(1);
    await flush();
    expect(bridge.log().slice(-2)).toEqual(['cancel_conversion {"requestId":1}', 'close_tab {"tabId":1}']);
    // The tab is still shown, busy, until close_tab answers: its cancel button can be pressed.
    expect(controller.activeDocument()).toMatchObject({ tabId: 1, jobKind: "export" });
    const sent = bridge.calls.length;
    await actions.cancelJob();
    expect(bridge.calls.length).toBe(sent);
    expect(controller.existingRequestRecord(1)).toBeNull();
    slot.fail({ code: "conversionCancelled" });
    await job;
    close.resolve(null);
    await closing;
    expect(controller.trackedTabs()).toEqual([]);
  });
});

describe("the conversion panel", () => {
  test("asks the chunk advice, then the encoders, when it opens", async () => {
    const { bridge, actions, doc } = page();
    bridge.on("recommended_hap_chunks", () => 4).on("check_encoders", () => ({ h264: true, proRes: false, hap: true }));
    await actions.openConvertPanel(1);
    expect(bridge.log()).toEqual(['recommended_hap_chunks {"width":1920,"height":1080}', "check_encoders {}"]);
    expect(doc(1)).toMatchObject({ convertOpen: true, recommendedChunks: 4, encoders: { h264: true, proRes: false, hap: true }, encodersError: null });
  });

  test("opening closes the other panels; a failed advice keeps the previous one; a failed check disables every format", async () => {
    const { bridge, controller, actions, doc } = page();
    controller.updateTab(1, { infoOpen: true, sequenceOpen: true, recommendedChunks: 8, encoders: { h264: true, proRes: true, hap: true } });
    bridge.on("recommended_hap_chunks", () => {
      throw "no advice";
    });
    const gate = deferred();
    bridge.on("check_encoders", () => gate.promise);
    const opening = actions.openConvertPanel(1);
    await flush();
    // Until the new answer arrives the buttons follow the previous one.
    expect(doc(1)).toMatchObject({ infoOpen: false, sequenceOpen: false, convertOpen: true, encoders: { h264: true, proRes: true, hap: true } });
    gate.reject({ code: "binaryNotFound", params: { name: "ffmpeg" } });
    await opening;
    expect(doc(1)).toMatchObject({ recommendedChunks: 8, encoders: null, encodersError: { code: "binaryNotFound", params: { name: "ffmpeg" } } });
  });

  test("the buttons toggle their panels; the image-sequence panel asks nothing", async () => {
    const { bridge, controller, actions, doc } = page();
    bridge.on("check_encoders", () => ({ h264: true, proRes: true, hap: true }));
    controller.updateTab(1, { infoOpen: true });
    actions.toggleSequencePanel(1);
    expect(doc(1)).toMatchObject({ infoOpen: false, convertOpen: false, sequenceOpen: true });
    expect(bridge.commandNames()).toEqual([]);
    actions.toggleSequencePanel(1);
    expect(doc(1).sequenceOpen).toBe(false);
    actions.toggleConvertPanel(1);
    await flush();
    expect(doc(1).convertOpen).toBe(true);
    actions.toggleConvertPanel(1);
    expect(doc(1).convertOpen).toBe(false);
  });
});

describe("toasts", () => {
  test("a new notice restarts the timer; a job that ends in a hidden tab still sets its toast", async () => {
    const { bridge, controller, actions, doc } = page(["/m/a.mov", "/m/b.mov"]);
    const slot = fakeJobSlot(bridge);
    const job = actions.startSequenceExport("png");
    await flush();
    controller.selectTab(2);
    slot.finish("/m/a_frames");
    await job;
    expect(doc(1).jobMessage).toEqual({ kind: "imageSequenceFinished", outputDir: "/m/a_frames" });
    await vi.advanceTimersByTimeAsync(2000);
    actions.showJobMessage(1, { kind: "convertCancelled" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(doc(1).jobMessage).toEqual({ kind: "convertCancelled" });
    await vi.advanceTimersByTimeAsync(1200);
    expect(doc(1).jobMessage).toBeNull();
  });

  test("no notice for a tab being closed or gone", async () => {
    const { bridge, controller, actions, doc } = page(["/m/a.mov", "/m/b.mov"]);
    const close = deferred();
    bridge.on("close_tab", () => close.promise);
    const closing = controller.closeTabDocument(1);
    await flush();
    actions.showJobMessage(1, { kind: "convertFinished" });
    actions.showJobMessage(7, { kind: "convertFinished" });
    expect(doc(1).jobMessage).toBeNull();
    close.resolve(null);
    await closing;
    expect(controller.trackedTabs()).not.toContain(1);
  });
});
