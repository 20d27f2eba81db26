// The conversion and image-sequence jobs of the page: opening the two panels, running a job
// with its save dialog, progress listener and outcome, cancelling it, and the short notices
// (toasts) that report a finished or cancelled job. Works on the page's controller (its
// documents, request records, toast timers and bridge); one set of actions serves the page.
//
// The core has one job slot for the whole application and matches a cancel by request number;
// a cancel that finds no job is remembered and refuses the next job carrying that number. So
// the page numbers its jobs from one counter for all tabs: a late cancel of one tab's finished
// job can then never refuse another tab's job.
import { isErrorCode, toAppError } from "../i18n/errors.js";
import { acceptedChunkAdvice, isSequenceFormat, outputExtension, saveDialogOptions } from "./formats.js";

export const PROGRESS_EVENT = "ffmpeg-job-progress";
export const TOAST_MS = 3200;

export function createJobActions(controller) {
  const { bridge } = controller;
  let lastRequestId = 0;

  const activeTabId = () => controller.mirror.activeTabId;
  const update = (tabId, fields) => controller.updateTab(tabId, fields);

  function cancelToastTimer(tabId) {
    const timer = controller.toastTimers.get(tabId);
    if (timer !== undefined) controller.timers.clear(timer);
    controller.toastTimers.delete(tabId);
  }

  function showJobMessage(tabId, message) {
    if (controller.closing.has(tabId) || !controller.documentOf(tabId)) return;
    update(tabId, { jobMessage: message });
    cancelToastTimer(tabId);
    const timer = controller.timers.set(() => {
      controller.toastTimers.delete(tabId);
      update(tabId, { jobMessage: null });
    }, TOAST_MS);
    controller.toastTimers.set(tabId, timer);
  }

  // Panels.

  async function openConvertPanel(tabId) {
    update(tabId, { infoOpen: false, sequenceOpen: false, convertOpen: true, encodersError: null });
    const metadata = controller.documentOf(tabId)?.metadata;
    if (metadata) {
      try {
        const advice = await bridge.invoke("recommended_hap_chunks", {
          width: metadata.width,
          height: metadata.height,
        });
        update(tabId, (doc) => ({ recommendedChunks: acceptedChunkAdvice(advice, doc.recommendedChunks) }));
      } catch {
        // The previous advice stays.
      }
    }
    try {
      const encoders = await bridge.invoke("check_encoders", {});
      update(tabId, { encoders });
    } catch (failure) {
      update(tabId, { encoders: null, encodersError: toAppError(failure) });
    }
  }

  function toggleConvertPanel(tabId) {
    const doc = controller.documentOf(tabId);
    if (!doc) return;
    if (doc.convertOpen) update(tabId, { convertOpen: false });
    else openConvertPanel(tabId);
  }

  function toggleSequencePanel(tabId) {
    const doc = controller.documentOf(tabId);
    if (!doc) return;
    if (doc.sequenceOpen) update(tabId, { sequenceOpen: false });
    else update(tabId, { convertOpen: false, infoOpen: false, sequenceOpen: true });
  }

  // Jobs.

  // Progress payloads from the core; anything that is not a pair of numbers is ignored.
  function progressFields(payload) {
    if (!payload || !Number.isFinite(payload.progress) || !Number.isFinite(payload.speed)) return null;
    return { jobProgress: payload.progress, jobSpeed: payload.speed };
  }

  // The steps every job shares: a new request number, progress reset, the listener registered
  // before the command and removed once it settles. Answers the command's result, or rejects
  // with its failure after the tab has been told.
  async function runJob(tabId, kind, call, notices) {
    const requestId = ++lastRequestId;
    controller.requestRecord(tabId).jobRequestId = requestId;
    update(tabId, { jobError: null, jobProgress: 0, jobSpeed: 0 });
    controller.setState({ controlsVisible: true });
    let unlisten = null;
    try {
      unlisten = await bridge.listen(PROGRESS_EVENT, (payload) => {
        const fields = progressFields(payload);
        if (fields) update(tabId, fields);
      });
      // Closed while the listener registered: no job may start for a tab that is gone.
      if (!controller.documentOf(tabId) || controller.closing.has(tabId)) return;
      update(tabId, { jobKind: kind });
      const result = await call(requestId);
      update(tabId, { jobProgress: 1 });
      showJobMessage(tabId, notices.finished(result));
    } catch (failure) {
      if (isErrorCode(failure, "conversionCancelled")) showJobMessage(tabId, { kind: notices.cancelled });
      else update(tabId, { jobError: toAppError(failure) });
    } finally {
      if (unlisten) unlisten();
      update(tabId, { jobKind: null });
    }
  }

  async function startConversion(options) {
    const tabId = activeTabId();
    const doc = controller.documentOf(tabId);
    if (!doc || !outputExtension(options?.format)) return;
    update(tabId, { convertOpen: false });
    let destPath;
    try {
      destPath = await bridge.saveDialog(saveDialogOptions(doc.filePath, options.format));
    } catch (failure) {
      update(tabId, { jobError: toAppError(failure) });
      return;
    }
    if (typeof destPath !== "string" || destPath === "") return;
    if (!controller.documentOf(tabId)) return;
    await runJob(
      tabId,
      "convert",
      (requestId) => bridge.invoke("convert_video", { requestId, srcPath: doc.filePath, destPath, options }),
      { finished: () => ({ kind: "convertFinished" }), cancelled: "convertCancelled" },
    );
  }

  async function startSequenceExport(format) {
    const tabId = activeTabId();
    const doc = controller.documentOf(tabId);
    if (!doc || !isSequenceFormat(format)) return;
    update(tabId, { sequenceOpen: false });
    await runJob(
      tabId,
      "export",
      (requestId) => bridge.invoke("export_image_sequence", { requestId, srcPath: doc.filePath, format }),
      {
        finished: (outputDir) => ({ kind: "imageSequenceFinished", outputDir: String(outputDir ?? "") }),
        cancelled: "imageSequenceCancelled",
      },
    );
  }

  async function cancelJob() {
    const tabId = activeTabId();
    const doc = controller.documentOf(tabId);
    if (!doc || doc.jobKind === null) return;
    const requestId = controller.requestRecord(tabId).jobRequestId;
    try {
      await bridge.invoke("cancel_conversion", { requestId });
    } catch (failure) {
      update(tabId, { jobError: toAppError(failure) });
    }
  }

  function closeJobError(tabId) {
    update(tabId, { jobError: null });
  }

  return {
    openConvertPanel,
    toggleConvertPanel,
    toggleSequencePanel,
    closeConvertPanel: (tabId) => update(tabId, { convertOpen: false }),
    closeSequencePanel: (tabId) => update(tabId, { sequenceOpen: false }),
    startConversion,
    startSequenceExport,
    cancelJob,
    closeJobError,
    showJobMessage,
  };
}
