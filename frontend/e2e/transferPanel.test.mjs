// The transfer panel of the built page in a real browser, with a folder of 10,000 files queued:
// only the rows in view are in the document, each with everything a row shows, and scrolling
// the panel reaches every task.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useSuite } from './suite.mjs'

const suite = useSuite()

const FILES = 10_000

/** Code run in the page that reaches what the application provided under a key's description. @param {string} description */
const provided = (description) => `(() => {
  const provides = document.querySelector('#app').__vue_app__._context.provides
  return provides[Object.getOwnPropertySymbols(provides).find((key) => key.description === '${description}')]
})()`

test('a folder of 10,000 queued files keeps a bounded number of rows in the panel, and scrolling shows every one', async () => {
  const context = await suite.newContext()
  await suite.service.attach(context, { edition: 'cn' })
  await suite.signIn(context)
  const page = await context.newPage()
  await page.goto(`${suite.pages.origin}/index.html#/files`)
  await page.locator('[data-files-view]').waitFor()

  // The application's own queue and panel; the files never get their turn (their upload waits
  // for a cancel), so every task stays in the panel.
  const names = await page.evaluate(`(() => {
    const session = ${provided('tessaro.session')}
    const transfer = ${provided('tessaro.transfer')}
    const waiting = {
      ...transfer,
      trackUpload: () => Promise.resolve(),
      settleUpload: () => {},
      upload: (_source, _parentId, _progress, control) =>
        new Promise((_resolve, reject) => control.signal.addEventListener('abort', () => reject(control.signal.reason))),
    }
    const files = Array.from({ length: ${FILES} }, (_, n) => {
      const name = 'file-' + String(n).padStart(5, '0') + '.bin'
      return { source: { path: '/nowhere/many/' + name, name, size: 1, mimeType: null }, path: ['many', name] }
    })
    window.__submitted = session.uploads.submit(waiting, { files, directories: [] }, null)
    return files.map((file) => file.path.join('/'))
  })()`)
  const panel = page.locator('[data-ts-transfer-panel]')
  await panel.waitFor()
  assert.equal((await panel.locator('[data-transfer-uploads] h3').textContent())?.trim(), `正在上传 ${FILES} 个文件`)

  // Down the list a panel's height at a time, each step once the browser has drawn it.
  const sweep = /** @type {{ seen: string[], most: number, incomplete: string[], steps: number }} */ (
    await page.evaluate(async () => {
      const body = /** @type {HTMLElement} */ (document.querySelector('[data-transfer-body]'))
      const drawn = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
      const seen = new Set()
      const incomplete = []
      let most = 0
      let steps = 0
      for (let top = 0; ; top += body.clientHeight) {
        body.scrollTop = top
        await drawn()
        steps += 1
        const rows = /** @type {HTMLElement[]} */ ([...body.querySelectorAll('[data-upload-task]')])
        most = Math.max(most, rows.length)
        for (const row of rows) {
          seen.add(row.dataset.uploadTask)
          const whole =
            row.querySelector('[data-upload-status]')?.textContent?.trim() === '等待上传' &&
            row.querySelector('[aria-live="polite"]')?.textContent?.trim() === '等待上传' &&
            row.querySelector('[data-upload-action="cancel"]')?.getAttribute('aria-label') === `取消上传 ${row.dataset.uploadTask}` &&
            row.querySelector('[role="progressbar"]') !== null
          if (!whole) incomplete.push(row.dataset.uploadTask ?? '?')
        }
        if (body.scrollTop + body.clientHeight >= body.scrollHeight - 1) break
      }
      return { seen: [...seen], most, incomplete, steps }
    })
  )
  assert.equal(sweep.seen.length, FILES)
  assert.deepEqual(new Set(sweep.seen), new Set(names))
  assert.deepEqual(sweep.incomplete, [])
  assert.ok(sweep.steps > FILES / 100, `${sweep.steps} steps`)
  // The panel is at most 70 % of the 720 px window: about ten rows, a few more kept around them.
  assert.ok(sweep.most >= 5 && sweep.most <= 30, `${sweep.most} rows at most`)
  await suite.shoot(page, 'transfer-panel-10000-queued')

  // The confirmation opens above the panel's header, outside the panel, and takes the click.
  await page.locator('[data-transfer-cancel-all]').click()
  await page.locator('[data-transfer-cancel-confirm]').waitFor()
  await suite.shoot(page, 'transfer-panel-cancel-all')
  await page.locator('[data-transfer-cancel-yes]').click()
  assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__submitted), { succeeded: 0, cancelled: FILES, failures: [] })
  await panel.waitFor({ state: 'detached' })
})
