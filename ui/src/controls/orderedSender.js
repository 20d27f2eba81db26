// Commands to the player that must reach it in the order the page sent them. The core runs
// commands on a pool of workers, so two calls sent back to back can be carried out in either
// order: a checkerboard "off" then "on", or two seeks, could end with the older value. Each
// call here starts once the one before it has answered (or failed, or been waited for longer
// than MAX_WAIT_MS, so that one lost answer cannot hold the others back forever).
export const MAX_WAIT_MS = 2000;

export function createOrderedSender(
  invoke,
  { setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) } = {},
) {
  let previous = Promise.resolve();
  return function call(command, args) {
    const result = previous.then(() => invoke(command, args));
    previous = previous.then(
      () =>
        new Promise((resolve) => {
          const timer = setTimer(resolve, MAX_WAIT_MS);
          const done = () => {
            clearTimer(timer);
            resolve();
          };
          result.then(done, done);
        }),
    );
    return result;
  };
}
