// One decode or encode at a time for the whole page: generation work runs through this queue,
// and a failed job does not hold up the next.
let tail: Promise<unknown> = Promise.resolve()

export function runInPreviewQueue<T>(work: () => Promise<T>): Promise<T> {
  const run = tail.then(work)
  tail = run.catch(() => undefined)
  return run
}
