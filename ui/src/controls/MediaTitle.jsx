// The active tab's file name along the top edge; it fades with the controls.
export function MediaTitle({ fileName, hidden }) {
  return (
    <div className="media-title" aria-hidden={hidden ? "true" : undefined}>
      {fileName}
    </div>
  );
}
