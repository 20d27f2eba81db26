// The notices dialog's text: the notices file and two licence texts from the resource
// folder, read together and joined under headings.

export const NOTICE_FILES = [
  "resources/THIRD-PARTY-NOTICES.txt",
  "resources/licenses/COPYING.LGPLv2.1",
  "resources/licenses/COPYING.snappy",
];

const RULE = "=".repeat(72);

function section(heading, text) {
  return `\n\n${RULE}\n${heading}\n${RULE}\n\n${text}`;
}

export function joinNotices([notices, lgpl, snappy]) {
  return (
    notices +
    section("GNU LESSER GENERAL PUBLIC LICENSE 2.1 — FULL TEXT", lgpl) +
    section("SNAPPY LICENSE — FULL TEXT", snappy)
  );
}

// Why a read failed, as the dialog shows it.
export function failureReason(rejection) {
  if (typeof rejection === "string") return rejection;
  if (rejection instanceof Error) return rejection.message;
  return String(rejection);
}

// Reads the three files at once; the first failure rejects without waiting for the others.
export async function loadNotices(readTextFile) {
  const texts = await Promise.all(NOTICE_FILES.map((file) => readTextFile(file)));
  return joinNotices(texts);
}
