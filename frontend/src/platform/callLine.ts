// Native calls of one kind go to the program a bounded number at a time. A page can start
// thousands of calls of one command at once (a folder of 10,000 files records every file
// before it waits for its turn); each call in flight holds a request in the webview and the
// program until answered, so the rest wait here, in the order they were made.

/** Calls of one command in flight at once. */
export const CALLS_IN_FLIGHT_PER_COMMAND = 8

/**
 * Commands that are not limited: a call of them lasts as long as what it stands for (a
 * download runs until it ends, and any number of downloads may run at once), so holding one
 * back would hold back the thing itself.
 */
export const UNLIMITED_COMMANDS: ReadonlySet<string> = new Set(['download_file'])

export interface CallLine {
  /** Runs `send` now when fewer than the limit of calls of `command` are in flight, else later. */
  run<T>(command: string, send: () => Promise<T>): Promise<T>
  /** Calls of `command` in flight and waiting. */
  load(command: string): { inFlight: number; waiting: number }
}

interface Lane {
  inFlight: number
  waiting: Array<(() => void) | undefined>
  /** Index of the next waiting call: the line is read from the front without shifting it. */
  next: number
}

export function createCallLine(limit = CALLS_IN_FLIGHT_PER_COMMAND, unlimited: ReadonlySet<string> = UNLIMITED_COMMANDS): CallLine {
  const lanes = new Map<string, Lane>()

  function laneOf(command: string): Lane {
    let lane = lanes.get(command)
    if (!lane) {
      lane = { inFlight: 0, waiting: [], next: 0 }
      lanes.set(command, lane)
    }
    return lane
  }

  function start<T>(command: string, lane: Lane, send: () => Promise<T>): Promise<T> {
    lane.inFlight += 1
    let sent: Promise<T>
    try {
      sent = send()
    } catch (error) {
      sent = Promise.reject(error)
    }
    const done = () => {
      lane.inFlight -= 1
      if (lane.next < lane.waiting.length) {
        const admit = lane.waiting[lane.next]!
        lane.waiting[lane.next] = undefined
        lane.next += 1
        // A drained line starts over, so that it does not keep what it held.
        if (lane.next === lane.waiting.length) {
          lane.waiting = []
          lane.next = 0
        }
        admit()
      } else if (lane.inFlight === 0) {
        lanes.delete(command)
      }
    }
    sent.then(done, done)
    return sent
  }

  return {
    run(command, send) {
      if (unlimited.has(command)) return send()
      const lane = laneOf(command)
      if (lane.inFlight < limit) return start(command, lane, send)
      return new Promise((resolve, reject) => {
        lane.waiting.push(() => start(command, lane, send).then(resolve, reject))
      })
    },
    load(command) {
      const lane = lanes.get(command)
      return lane ? { inFlight: lane.inFlight, waiting: lane.waiting.length - lane.next } : { inFlight: 0, waiting: 0 }
    },
  }
}
