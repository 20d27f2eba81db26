// The conversion and image-sequence jobs of the page: opening the two panels, running a job
// with its save dialog, progress listener and outcome, cancelling it, and the short notices
// (toasts) that report a finished or cancelled job. Works through the page's controller (its
// documents, request records, closing tabs, toast timers and bridge); one set of actions serves
// the page.
//
// The core has one job slot for the whole application and matches a cancel by request number;
// a cancel that finds no job is remembered and refuses the next job carrying that number. So
// the page numbers its jobs from one counter for all tabs: a late cancel of one tab's finished
// job can then never refuse another tab's job.
import { isErrorCode, toAppError } from "../i18n/errors.js";
import { isBusy } from "../app/tabDocument.js";
import { acceptedChunkAdvice, isSequenceFormat, outputExtension, saveDialogOptions } from "./formats.js";

export const PROGRESS_EVENT = "ffmpeg-job-progress";
export const TOAST_MS = 3200;

// The error a job shows when it is asked for while another tab's job runs; the core would
// answer the same, but the page does not even ask it (see createJobRunner).
const JOB_ALREADY_RUNNING = { code: "jobAlreadyRunning" };

// A tab still open whose close has not begun.
const isOpen = (controller, tabId) => !!controller.documentOf(tabId) && !controller.isClosing(tabId);

// The toasts: a finished or cancelled job's notice, which clears itself after TOAST_MS.
function createJobMessages(controller) {
  function showJobMessage(tabId, message) {
    if (!isOpen(controller, tabId)) return;
    controller.updateTab(tabId, { jobMessage: message });
    controller.scheduleToast(tabId, TOAST_MS, () => controller.updateTab(tabId, { jobMessage: null }));
  }
  return { showJobMessage };
}

// The conversion and image-sequence panels, and the job error's close button.
function createJobPanels(controller) {
  const { bridge } = controller;
  const update = controller.updateTab;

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

  return {
    openConvertPanel,
    toggleConvertPanel,
    toggleSequencePanel,
    closeConvertPanel: (tabId) => update(tabId, { convertOpen: false }),
    closeSequencePanel: (tabId) => update(tabId, { sequenceOpen: false }),
    closeJobError: (tabId) => update(tabId, { jobError: null }),
  };
}

// Progress payloads from the core; anything that is not a pair of numbers is ignored.
function progressFields(payload) {
  if (!payload || !Number.isFinite(payload.progress) || !Number.isFinite(payload.speed)) return null;
  return { jobProgress: payload.progress, jobSpeed: payload.speed };
}

// The steps every job shares, and the one job that runs. A job is asked for when its button is
// pressed or its save dialog answers; by then another may be running (the dialogs do not stop
// the page), and the core would refuse the second one, whose clean-up would then clear the
// running job's state and leave it without a cancel. So a job starts only while none runs: one
// asked for in the running job's own tab is dropped, one in another tab shows the tab's
// "jobAlreadyRunning" error, and the running job is left as it was.
function createJobRunner(controller, messages) {
  const { bridge } = controller;
  const update = controller.updateTab;
  let lastRequestId = 0;
  let running = null; // { tabId, requestId } from the job's first step to its last

  function refusedWhileRunning(tabId) {
    const busyTab = running?.tabId ?? controller.mirror.documents.find(isBusy)?.tabId;
    if (busyTab === undefined) return false;
    if (busyTab !== tabId) update(tabId, { jobError: JOB_ALREADY_RUNNING });
    return true;
  }

  // Runs `call(requestId)` as the tab's job: a new request number, progress reset, the listener
  // registered before the command and removed once it settles; the outcome shown in the tab.
  async function run(tabId, kind, call, notices) {
    if (!isOpen(controller, tabId) || refusedWhileRunning(tabId)) return;
    const requestId = ++lastRequestId;
    running = { tabId, requestId };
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
      if (!isOpen(controller, tabId)) return;
      update(tabId, { jobKind: kind });
      const result = await call(requestId);
      update(tabId, { jobProgress: 1 });
      messages.showJobMessage(tabId, notices.finished(result));
    } catch (failure) {
      if (isErrorCode(failure, "conversionCancelled")) messages.showJobMessage(tabId, { kind: notices.cancelled });
      else update(tabId, { jobError: toAppError(failure) });
    } finally {
      if (unlisten) unlisten();
      running = null;
      update(tabId, { jobKind: null });
    }
  }

  return { run };
}

// A conversion: the save dialog, then the job.
function createConversion(controller, runner) {
  const { bridge } = controller;

  async function startConversion(options) {
    const tabId = controller.mirror.activeTabId;
    const doc = controller.documentOf(tabId);
    if (!doc || !outputExtension(options?.format)) return;
    controller.updateTab(tabId, { convertOpen: false });
    let destPath;
    try {
      destPath = await bridge.saveDialog(saveDialogOptions(doc.filePath, options.format));
    } catch (failure) {
      controller.updateTab(tabId, { jobError: toAppError(failure) });
      return;
    }
    if (typeof destPath !== "string" || destPath === "") return;
    await runner.run(
      tabId,
      "convert",
      (requestId) => bridge.invoke("convert_video", { requestId, srcPath: doc.filePath, destPath, options }),
      { finished: () => ({ kind: "convertFinished" }), cancelled: "convertCancelled" },
    );
  }

  return { startConversion };
}

// An image-sequence export: the job at once (the core chooses the folder).
function createSequenceExport(controller, runner) {
  const { bridge } = controller;

  async function startSequenceExport(format) {
    const tabId = controller.mirror.activeTabId;
    const doc = controller.documentOf(tabId);
    if (!doc || !isSequenceFormat(format)) return;
    controller.updateTab(tabId, { sequenceOpen: false });
    await runner.run(
      tabId,
      "export",
      (requestId) => bridge.invoke("export_image_sequence", { requestId, srcPath: doc.filePath, format }),
      {
        finished: (outputDir) => ({ kind: "imageSequenceFinished", outputDir: String(outputDir ?? "") }),
        cancelled: "imageSequenceCancelled",
      },
    );
  }

  return { startSequenceExport };
}

// The job overlay's cancel button. A tab whose close is under way has had its job cancelled by
// the close, and a closed tab has no record left: for either nothing is sent and no record made.
function createJobCancel(controller) {
  async function cancelJob() {
    const tabId = controller.mirror.activeTabId;
    const doc = controller.documentOf(tabId);
    if (!isBusy(doc) || controller.isClosing(tabId)) return;
    const record = controller.existingRequestRecord(tabId);
    if (!record) return;
    try {
      await controller.bridge.invoke("cancel_conversion", { requestId: record.jobRequestId });
    } catch (failure) {
      controller.updateTab(tabId, { jobError: toAppError(failure) });
    }
  }
  return { cancelJob };
}

export function createJobActions(controller) {
  const messages = createJobMessages(controller);
  const runner = createJobRunner(controller, messages);
  return {
    ...createJobPanels(controller),
    ...createConversion(controller, runner),
    ...createSequenceExport(controller, runner),
    ...createJobCancel(controller),
    ...messages,
  };
}
