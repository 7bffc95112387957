import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { CALLS_IN_FLIGHT_PER_COMMAND, createCallLine } from '../src/platform/callLine'
import { createDesktopTransfer } from '../src/transfer/desktop'
import { createUploadQueue } from '../src/uploads'
import { installScriptedBridge } from './support/scriptedBridge'
import { info, instantService } from './support/uploadFakes'

/** A command whose calls the test answers one by one, counting how many are open at once. */
function heldCommand() {
  const open: Array<{ n: number; answer: (value: number) => void; fail: (reason: unknown) => void }> = []
  let most = 0
  return {
    send: (n: number) => () =>
      new Promise<number>((resolve, reject) => {
        open.push({ n, answer: resolve, fail: reject })
        most = Math.max(most, open.length)
      }),
    open,
    most: () => most,
    /** Answers the oldest open call with its number (or fails it). */
    settleOldest(fail = false) {
      const call = open.shift()!
      if (fail) call.fail(new Error(`call ${call.n} failed`))
      else call.answer(call.n)
      return call.n
    },
  }
}

describe('calls of one command in flight', () => {
  it('sends at most the limit at once, the rest in the order they were made, each answered as its own', async () => {
    const line = createCallLine(3, new Set())
    const held = heldCommand()
    const answers = Promise.allSettled(Array.from({ length: 10 }, (_, n) => line.run('register_upload_task', held.send(n))))
    expect(held.open.map((call) => call.n)).toEqual([0, 1, 2])
    expect(line.load('register_upload_task')).toEqual({ inFlight: 3, waiting: 7 })

    const sentOrder: number[] = []
    while (held.open.length > 0) {
      sentOrder.push(held.settleOldest(sentOrder.length === 4))
      await flushPromises()
    }
    expect(sentOrder).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
    expect(held.most()).toBe(3)
    const outcomes = await answers
    expect(outcomes.map((outcome) => (outcome.status === 'fulfilled' ? outcome.value : 'failed'))).toEqual([0, 1, 2, 3, 'failed', 5, 6, 7, 8, 9])
    expect(line.load('register_upload_task')).toEqual({ inFlight: 0, waiting: 0 })
  })

  it('holds back no other command, and no command that is not limited', () => {
    const line = createCallLine(2, new Set(['download_file']))
    const records = heldCommand()
    const stats = heldCommand()
    const downloads = heldCommand()
    for (let n = 0; n < 5; n++) {
      void line.run('register_upload_task', records.send(n))
      void line.run('file_info', stats.send(n))
      void line.run('download_file', downloads.send(n))
    }
    expect(records.open).toHaveLength(2)
    expect(stats.open).toHaveLength(2)
    expect(downloads.open).toHaveLength(5)
  })

  it('frees the place of a call whose sending throws', async () => {
    const line = createCallLine(1, new Set())
    const first = line.run('file_info', () => {
      throw new Error('no bridge')
    })
    await expect(first).rejects.toThrow('no bridge')
    await expect(line.run('file_info', () => Promise.resolve('ok'))).resolves.toBe('ok')
  })
})

describe('a folder of many files', () => {
  let bridge: ReturnType<typeof installScriptedBridge>
  beforeEach(() => {
    bridge = installScriptedBridge()
  })
  afterEach(() => bridge.remove())

  it('asks for the information of many picked files a bounded number at a time, keeping their order', async () => {
    const stats = heldCommand()
    const paths = Array.from({ length: 100 }, (_, n) => `/home/me/pick/f${n}.bin`)
    bridge
      .on('plugin:dialog|open', () => paths)
      .on('file_info', ({ path }: { path: string }) =>
        stats
          .send(0)()
          .then(() => info(path.slice('/home/me/'.length))),
      )
    const picked = createDesktopTransfer({ uploads: instantService(), files: { downloadUrl: async () => ({ url: '' }) } }).pick()
    let answered = 0
    while (answered < paths.length) {
      await flushPromises()
      expect(stats.open.length).toBeLessThanOrEqual(CALLS_IN_FLIGHT_PER_COMMAND)
      stats.settleOldest()
      answered += 1
    }
    const selection = await picked
    expect(stats.most()).toBe(CALLS_IN_FLIGHT_PER_COMMAND)
    expect(selection.files.map((file) => file.source.name)).toEqual(paths.map((path) => path.split('/').pop()))
  })

  it('records every file with a bounded number of records in flight, and hashes none before it is recorded', async () => {
    const FILES = 300
    const registers = heldCommand()
    const recorded = new Set<string>()
    const hashedUnrecorded: string[] = []
    let hashes = 0
    bridge
      .on('register_upload_task', ({ taskId }: { taskId: string }) =>
        registers
          .send(0)()
          .then(() => {
            recorded.add(taskId)
            return null
          }),
      )
      .on('settle_upload_task', () => null)
      .on('hash_file', ({ taskId }: { taskId: string }) => {
        hashes += 1
        if (!recorded.has(taskId)) hashedUnrecorded.push(taskId)
        return 'ab'.repeat(32)
      })
      .on('finish_upload', () => null)
    const service = instantService()
    const transfer = createDesktopTransfer({ uploads: service, files: { downloadUrl: async () => ({ url: '' }) } })
    const queue = createUploadQueue({ files: { createFolder: async () => ({ id: 'f' }) }, uploads: { abort: async () => undefined } })
    const files = Array.from({ length: FILES }, (_, n) => ({ source: info(`f${n}.bin`), path: ['drop', `f${n}.bin`] }))
    const done = queue.submit(transfer, { files, directories: [['drop']] }, null)

    while (recorded.size < FILES) {
      await flushPromises()
      expect(registers.open.length).toBeLessThanOrEqual(CALLS_IN_FLIGHT_PER_COMMAND)
      if (registers.open.length > 0) registers.settleOldest()
    }
    expect(await done).toEqual({ succeeded: FILES, cancelled: 0, failures: [] })
    expect(registers.most()).toBe(CALLS_IN_FLIGHT_PER_COMMAND)
    expect(hashes).toBe(FILES)
    expect(hashedUnrecorded).toEqual([])
    expect(bridge.commands('register_upload_task')).toHaveLength(FILES)
  })
})
