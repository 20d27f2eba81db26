// The transparent placeholder where the active tab's video shows through the page. It tells
// the core its rectangle when it appears, when the active tab changes, when its size changes
// and when the window is resized.
import { useEffect, useRef } from "react";

export function NativeVideoHost({ tabId, onRect }) {
  const ref = useRef(null);
  useEffect(() => {
    const element = ref.current;
    if (!element) return undefined;
    const send = () => onRect(tabId, element);
    send();
    let observer = null;
    if (typeof ResizeObserver === "function") {
      observer = new ResizeObserver(send);
      observer.observe(element);
    }
    window.addEventListener("resize", send);
    return () => {
      if (observer) observer.disconnect();
      window.removeEventListener("resize", send);
    };
  }, [tabId, onRect]);
  return <div ref={ref} className="native-video-host" aria-hidden="true" data-tab-id={tabId} />;
}
