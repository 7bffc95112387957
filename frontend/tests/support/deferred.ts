/** A promise settled from outside: lets a test hold a service answer and release it later. */
export interface Deferred<T> {
  promise: Promise<T>
  resolve(value: T): void
  reject(reason: unknown): void
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((yes, no) => {
    resolve = yes
    reject = no
  })
  return { promise, resolve, reject }
}

/** Answers each call with the next deferred of a list the test holds. */
export function heldCalls<T>() {
  const calls: Array<{ args: unknown[]; answer: Deferred<T> }> = []
  const fn = (...args: unknown[]) => {
    const answer = deferred<T>()
    calls.push({ args, answer })
    return answer.promise
  }
  return { fn, calls }
}
