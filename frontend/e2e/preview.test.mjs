// The preview dialog's viewers and preview generation in Debian's Chromium, under the program's
// security policy: files made by the tests, stored in the real stand-in and read through its
// presigned addresses, or read from local files through a loopback media route; the native
// side of the reads and writes is played by the test process (fake-native.mjs).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readdir, readFile } from 'node:fs/promises'
import { request as httpsRequest } from 'node:https'
import { join } from 'node:path'
import { makeFixtures } from './fixtures.mjs'
import { useSuite } from './suite.mjs'
import { buildPreviewHarness, HARNESS_PATH } from './buildHarness.mjs'

/** @type {Awaited<ReturnType<typeof makeFixtures>>} */ let made
/** @type {string} */ let harnessDist
/** @type {string[]} */ let consoleProblems = []

const suite = useSuite({
  native: true,
  root: async () => (harnessDist = await buildPreviewHarness()),
  checks: () => assert.deepEqual(consoleProblems, [], 'no policy refusals in workers or frames'),
})

before(async () => {
  made = await makeFixtures()
})

after(async () => {
  await made?.cleanup()
})

/** A signed-in harness page with the fake bridge answering previews' native commands. */
async function openHarness() {
  const context = await suite.newContext({ native: true })
  // Attaching starts the stand-in afresh: sign in after it.
  await suite.service.attach(context, { edition: 'cn' })
  await suite.signIn(context)
  consoleProblems = []
  const page = await context.newPage()
  const watch = (/** @type {import('playwright-core').ConsoleMessage} */ message) => {
    const text = message.text()
    if (/Content Security Policy|Refused to/i.test(text)) consoleProblems.push(text)
  }
  page.on('console', watch)
  page.on('worker', (worker) => worker.on('console', watch))
  await page.goto(suite.pages.origin + HARNESS_PATH)
  await page.waitForFunction(() => Boolean(/** @type {any} */ (window).__previewHarness))
  return page
}

/** Stores a fixture in the stand-in for the test user. @param {import('./fixtures.mjs').Fixture} fixture */
async function store(fixture, name = fixture.name, mimeType = fixture.mimeType) {
  const query = new URLSearchParams({ name, mimeType })
  const answer = /** @type {any} */ (await suite.service.hook('POST', `/users/test/files?${query}`, fixture.bytes))
  return /** @type {{ id: string, name: string, size: string, mimeType: string, type: string }} */ (answer.node ?? answer)
}

/** @param {string} key */
const fixture = (key) => {
  const found = made.fixtures.find((item) => item.key === key)
  if (!found) throw new Error(`no fixture ${key}`)
  return found
}

/** @param {string} url */
function fetchBytes(url) {
  return new Promise((resolve, reject) => {
    httpsRequest(url, { ca: suite.service.ca }, (res) => {
      const chunks = /** @type {Buffer[]} */ ([])
      res.on('data', (chunk) => chunks.push(chunk))
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], bytes: Buffer.concat(chunks) }))
    })
      .on('error', reject)
      .end()
  })
}

/**
 * What each viewer shows once its file has opened; resolves with a description to compare.
 * @type {Record<string, (page: import('playwright-core').Page, name: string) => Promise<void>>}
 */
const SHOWN = {
  async png(page) {
    const size = await imageSize(page)
    assert.deepEqual(size, { width: 640, height: 400 })
  },
  async jpeg(page) {
    // Stored 320 x 240 with orientation 6: shown upright, 240 x 320.
    const size = await imageSize(page)
    assert.deepEqual(size, { width: 240, height: 320 })
  },
  async mp4(page) {
    await page.waitForFunction(() => {
      const video = document.querySelector('[data-viewer="video"] video')
      return video instanceof HTMLVideoElement && video.readyState >= 2 && video.videoWidth === 640
    })
    await page.locator('media-controller.visible').waitFor()
    await page.locator('media-play-button').waitFor()
  },
  async audio(page) {
    await page.waitForFunction(() => {
      const audio = document.querySelector('[data-viewer="audio"] audio')
      return audio instanceof HTMLAudioElement && audio.readyState >= 1 && audio.duration > 2
    })
  },
  async pdf(page) {
    await page.locator('[data-pdf-pages]', { hasText: '共 2 页' }).waitFor()
    // The JPEG 2000 picture is decoded: the picture's area of page 1 holds colour.
    await page.waitForFunction(() => {
      const canvas = /** @type {HTMLCanvasElement | null} */ (document.querySelector('canvas[data-page="1"]'))
      if (!canvas || canvas.width === 0) return false
      const context = canvas.getContext('2d')
      if (!context) return false
      const scale = canvas.width / 612
      const data = context.getImageData(Math.round(90 * scale), Math.round(180 * scale), Math.round(360 * scale), Math.round(260 * scale)).data
      let colourful = 0
      for (let i = 0; i < data.length; i += 4) if (Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 60) colourful++
      return colourful > data.length / 4 / 4
    })
  },
  async docx(page, name) {
    const frame = await sandboxFrame(page, name)
    await frame.locator('text=Tessaro Word fixture').waitFor()
    await frame.locator('text=这是一份由测试生成的文档').waitFor()
    const pictures = await frame.locator('img').evaluateAll((images) => images.map((img) => /** @type {HTMLImageElement} */ (img).src.slice(0, 11)))
    assert.deepEqual(pictures, ['data:image/'])
    await until(() =>
      frame.locator('img').evaluateAll((images) => images.every((img) => /** @type {HTMLImageElement} */ (img).complete && /** @type {HTMLImageElement} */ (img).naturalWidth > 0)),
    )
  },
  async xlsx(page) {
    await page.locator('[data-viewer="sheet"] td[colspan="3"]', { hasText: '2024 年销售' }).waitFor()
    assert.equal(await page.locator('[data-sheet-tabs] button').count(), 2)
    assert.equal(await page.locator('[data-viewer="sheet"] td.text-right', { hasText: '107' }).count(), 1)
  },
  async zip(page) {
    await page.locator('[data-archive-summary]', { hasText: '共 5 个文件' }).waitFor()
    const rows = await page.locator('[data-archive-row]').evaluateAll((els) => els.map((el) => el.getAttribute('data-archive-row')))
    assert.deepEqual(rows, ['docs', '项目', 'readme.txt'])
    await page.locator('[data-archive-row="项目"]').click()
    const inner = await page.locator('[data-archive-row]').evaluateAll((els) => els.map((el) => el.getAttribute('data-archive-row')))
    assert.deepEqual(inner, ['项目/计划 2.txt', '项目/计划 10.txt'])
  },
  async markdown(page, name) {
    const frame = await sandboxFrame(page, name)
    await frame.locator('h1', { hasText: 'Tessaro Markdown fixture' }).waitFor()
    assert.equal(await frame.locator('table').count(), 1)
    assert.equal(await frame.locator('script').count(), 0)
    assert.ok((await frame.locator('code.hljs .hljs-keyword').count()) > 0)
    assert.notEqual(await page.title(), 'pwned')
  },
  async code(page, name) {
    const frame = await sandboxFrame(page, name)
    await frame.locator('pre.ts-source .hljs-keyword', { hasText: 'fn' }).first().waitFor()
    assert.equal(await frame.locator('b').count(), 0)
  },
}

/** Polls `check` until it holds (10 s). @param {() => Promise<boolean>} check */
async function until(check) {
  const deadline = Date.now() + 10_000
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('condition not met in time')
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

/** @param {import('playwright-core').Page} page */
async function imageSize(page) {
  const image = page.locator('[data-viewer="image"] img')
  await image.waitFor()
  await page.waitForFunction(() => {
    const img = /** @type {HTMLImageElement | null} */ (document.querySelector('[data-viewer="image"] img'))
    return Boolean(img && img.complete && img.naturalWidth > 0)
  })
  return image.evaluate((img) => ({ width: /** @type {HTMLImageElement} */ (img).naturalWidth, height: /** @type {HTMLImageElement} */ (img).naturalHeight }))
}

/** The sandboxed document frame titled after the file. @param {import('playwright-core').Page} page @param {string} name */
async function sandboxFrame(page, name) {
  const element = page.locator(`iframe[title="${name}"]`)
  await element.waitFor()
  assert.equal(await element.getAttribute('sandbox'), 'allow-popups allow-popups-to-escape-sandbox')
  return page.frameLocator(`iframe[title="${name}"]`)
}

/**
 * Opens the dialog on `entry` among `entries` and waits for its viewer.
 * @param {import('playwright-core').Page} page @param {Array<{ id: string, name: string }>} entries @param {{ id: string, name: string }} entry
 */
async function openInDialog(page, entries, entry) {
  await page.evaluate(([list, id]) => /** @type {any} */ (window).__previewHarness.show(list, id), [entries, entry.id])
  await page.locator('[data-preview-dialog]').waitFor()
  await page.locator('[data-preview-loading]').waitFor({ state: 'detached', timeout: 20_000 })
  const failure = await page.locator('[data-preview-failure]').count()
  assert.equal(failure, 0, `${entry.name} opened without the failure panel`)
}

const KINDS = ['png', 'jpeg', 'mp4', 'audio', 'pdf', 'docx', 'xlsx', 'zip', 'markdown', 'code']

describe('preview viewers', () => {
  for (const key of KINDS) {
    test(`${key} from the service`, async () => {
      const page = await openHarness()
      const stored = await store(fixture(key))
      await openInDialog(page, [stored], stored)
      await SHOWN[key](page, stored.name)
      await suite.shoot(page, `preview-${key}-service`)
    })

    test(`${key} from a local file`, async () => {
      const page = await openHarness()
      suite.native.calls.length = 0
      const item = fixture(key)
      const entry = { id: `local-${key}`, name: item.name, size: item.bytes.length, mimeType: item.mimeType, type: 'FILE', localPath: item.path }
      await openInDialog(page, [entry], entry)
      await SHOWN[key](page, entry.name)
      await suite.shoot(page, `preview-${key}-local`)
      const remote = suite.native.calls.filter((call) => call.command.startsWith('read_remote'))
      for (const call of remote) assert.match(/** @type {any} */ (call.args).url, /^http:\/\/127\.0\.0\.1:\d+\//)
    })
  }

  test('a Markdown file loads no outside picture: it shows the alt text and the link instead', async () => {
    const page = await openHarness()
    const text = [
      '# 外部图片',
      '',
      '![团队合影](https://localhost:47443/terms?pixel=markdown)',
      '',
      '<img src="https://localhost:47443/privacy?pixel=html" alt="嵌入的图片">',
      '',
      '![](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==)',
    ].join('\n')
    const stored = await store({ key: 'remote-md', name: 'remote.md', mimeType: 'text/markdown', bytes: Buffer.from(text), path: '' })
    const since = /** @type {{ lastSeq: number }} */ (await suite.service.hook('GET', '/requests?since=999999999')).lastSeq
    await openInDialog(page, [stored], stored)
    const frame = await sandboxFrame(page, stored.name)
    await frame.locator('h1', { hasText: '外部图片' }).waitFor()
    const stand = frame.locator('[data-ts-remote-image]')
    assert.deepEqual(await stand.allTextContents(), ['团队合影 https://localhost:47443/terms?pixel=markdown', '嵌入的图片 https://localhost:47443/privacy?pixel=html'])
    assert.equal(await stand.first().locator('a').getAttribute('href'), 'https://localhost:47443/terms?pixel=markdown')
    // Only the inline picture is an image.
    assert.deepEqual(await frame.locator('img').evaluateAll((images) => images.map((image) => image.getAttribute('src')?.slice(0, 10))), ['data:image'])
    await page.waitForTimeout(500)
    const log = /** @type {{ entries: any[] }} */ (await suite.service.hook('GET', `/requests?since=${since}`))
    assert.deepEqual(
      log.entries.filter((entry) => entry.query?.pixel !== undefined),
      [],
      'no request for an outside picture',
    )
    await suite.shoot(page, 'preview-markdown-remote-images')
  })

  test('a small PDF is read in one range; a large one only in the ranges it needs', async () => {
    const page = await openHarness()
    const reads = () =>
      suite.native.calls
        .filter((call) => call.command.startsWith('read_remote'))
        .map((call) => {
          const { start, end } = /** @type {any} */ (call.args)
          assert.equal(call.command, 'read_remote_range')
          return [start, end]
        })
    const small = await store(fixture('pdf'))
    suite.native.calls.length = 0
    await openInDialog(page, [small], small)
    await SHOWN.pdf(page, small.name)
    assert.deepEqual(reads(), [[0, fixture('pdf').bytes.length - 1]])

    const large = await store(fixture('bigpdf'))
    const size = fixture('bigpdf').bytes.length
    suite.native.calls.length = 0
    await openInDialog(page, [large], large)
    await SHOWN.pdf(page, large.name)
    const ranges = reads()
    assert.deepEqual(ranges[0], [0, 131071])
    const total = ranges.reduce((sum, [start, end]) => sum + end - start + 1, 0)
    assert.ok(total < size / 4, `read ${total} of ${size} bytes`)
    await suite.shoot(page, 'preview-pdf-large')
  })

  test('the PDF worker comes with the page policy and runs without WebAssembly', async () => {
    const page = await openHarness()
    const workerResponse = page.waitForResponse((response) => /pdf\.worker\.min-.*\.mjs$/.test(response.url()))
    const stored = await store(fixture('pdf'))
    await openInDialog(page, [stored], stored)
    const response = await workerResponse
    const policy = response.headers()['content-security-policy'] ?? ''
    assert.match(policy, /default-src 'self'/)
    assert.doesNotMatch(policy, /wasm-unsafe-eval|unsafe-eval/)
    await SHOWN.pdf(page, 'document.pdf')
  })

  test('browsing with the arrow keys, failure panel for what cannot be shown', async () => {
    const page = await openHarness()
    const png = await store(fixture('png'))
    const heic = await store(fixture('png'), 'photo.heic', 'image/heic')
    const code = await store(fixture('code'))
    await openInDialog(page, [png, heic, code], png)
    await page.keyboard.press('ArrowRight')
    await page.locator('[data-preview-failure="unsupported"]').waitFor()
    await suite.shoot(page, 'preview-unsupported')
    await page.keyboard.press('ArrowRight')
    await sandboxFrame(page, code.name)
    await page.keyboard.press('ArrowRight')
    await imageSize(page)
    // While the more menu is open the arrow keys are the menu's.
    await page.locator('[data-action="more"]').click()
    await page.locator('[data-menu-item="rename"]').waitFor()
    await page.keyboard.press('ArrowRight')
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).__previewHarness.shownId()), png.id)
    await page.locator('[data-menu-item="move"]').click()
    assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__previewHarness.events()), [['move', png.id]])
    await page.locator('[data-action="fill"]').click()
    assert.equal(await page.locator('[data-preview-dialog]').getAttribute('data-preview-mode'), 'filled')
    await suite.shoot(page, 'preview-filled')
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-preview-dialog]').getAttribute('data-preview-mode'), 'normal')
    await page.keyboard.press('Escape')
    await page.locator('[data-preview-dialog]').waitFor({ state: 'detached' })
  })
})

describe('preview generation', () => {
  test('a picture gets a 96 px list thumbnail and a 400 px preview, stored through presigned addresses', async () => {
    const page = await openHarness()
    const stored = await store(fixture('png'))
    const node = await page.evaluate(([id, path]) => /** @type {any} */ (window).__previewHarness.generateImage(id, path), [stored.id, fixture('png').path])
    assert.equal(node.preview.status, 'ready')
    assert.deepEqual([node.preview.list.width, node.preview.list.height], [96, 96])
    assert.deepEqual([node.preview.preview.width, node.preview.preview.height], [400, 250])
    for (const slot of ['list', 'preview']) {
      const got = /** @type {any} */ (await fetchBytes(node.preview[slot].url))
      assert.equal(got.status, 200)
      assert.equal(got.bytes.subarray(8, 12).toString(), 'WEBP')
    }
    assert.deepEqual(
      suite.native.calls
        .filter((call) => call.command === 'put_object_bytes')
        .slice(-2)
        .map((call) => /** @type {any} */ (call.args).headers['x-content-type']),
      ['image/webp', 'image/webp'],
    )
  })

  test('regenerating a rotated JPEG from its stored copy keeps it upright; a second request meanwhile is "busy"', async () => {
    const page = await openHarness()
    const stored = await store(fixture('jpeg'))
    const { results, node } = await page.evaluate((id) => /** @type {any} */ (window).__previewHarness.regenerate(id, 2), stored.id)
    assert.deepEqual(results, ['done', 'busy'])
    assert.equal(node.preview.status, 'ready')
    assert.deepEqual([node.preview.preview.width, node.preview.preview.height], [240, 320])
    // The preview copy was removed afterwards.
    assert.deepEqual(await readdir(suite.native.previewFolder), [])
  })

  test('a video gets a poster, a sprite and, where the webview encodes H.264, a clip; the player shows them', async () => {
    const page = await openHarness()
    const stored = await store(fixture('mp4'))
    const encoder = await page.evaluate(() => /** @type {any} */ (window).__previewHarness.hasVideoEncoder())
    const node = await page.evaluate(([id, path]) => /** @type {any} */ (window).__previewHarness.generateVideo(id, path), [stored.id, fixture('mp4').path])
    const video = node.preview.video
    assert.deepEqual([video.poster.width, video.poster.height], [640, 360])
    // 4 s: 8 sampled frames of 160 x 90.
    assert.deepEqual([video.sprite.width, video.sprite.height, video.sprite.columns, video.sprite.rows], [1280, 90, 8, 1])
    assert.deepEqual(video.sprite.timesMs, [250, 750, 1250, 1750, 2250, 2750, 3250, 3750])
    console.log(`# Chromium VideoEncoder: ${encoder}; clip: ${video.clip ? `${video.clip.width}x${video.clip.height} ${video.clip.durationMs} ms` : 'none'}`)
    if (video.clip) {
      assert.deepEqual([video.clip.width, video.clip.height, video.clip.durationMs], [480, 270, 4000])
      assert.equal(node.preview.status, 'ready')
      const clip = /** @type {any} */ (await fetchBytes(video.clip.url))
      assert.equal(clip.bytes.subarray(4, 8).toString(), 'ftyp')
      // The index is at the front, so the clip plays before it has loaded whole.
      assert.ok(clip.bytes.indexOf('moov') < clip.bytes.indexOf('mdat'))
    } else {
      assert.equal(node.preview.status, 'partial')
    }

    await openInDialog(page, [node], node)
    await SHOWN.mp4(page, 'clip.mp4')
    assert.equal(await page.locator('[data-viewer="video"] video').getAttribute('poster'), video.poster.url)
    const range = page.locator('media-time-range')
    const box = await range.boundingBox()
    assert.ok(box)
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2)
    await page.locator('[data-sprite-preview]').waitFor()
    await suite.shoot(page, 'preview-video-generated')
  })

  test('an SVG ends with the failure record; a video that cannot be read writes none, for the backfill', async () => {
    const page = await openHarness()
    const svg = await store({ ...fixture('code'), bytes: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>') }, 'logo.svg', 'image/svg+xml')
    const failed = await page.evaluate(
      ([id]) =>
        /** @type {any} */ (window).__previewHarness.generateImage(id, '/nowhere').then(
          () => 'resolved',
          (/** @type {Error} */ e) => e.message,
        ),
      [svg.id],
    )
    assert.equal(failed, '不支持的图片类型')
    const clip = await store(fixture('mp4'))
    const noSource = await page.evaluate(
      (id) =>
        /** @type {any} */ (window).__previewHarness.generateVideo(id, null).then(
          () => 'resolved',
          (/** @type {Error} */ e) => e.message,
        ),
      clip.id,
    )
    assert.equal(noSource, '未能读取源视频')
    const previewOf = async (/** @type {string} */ id) => (await page.evaluate((nodeId) => /** @type {any} */ (window).__previewHarness.node(nodeId), id)).preview
    assert.deepEqual(await previewOf(svg.id), { v: 1, status: 'none' })
    // No source is no fault of the content: the files page's backfill makes it from the stored copy.
    assert.equal(await previewOf(clip.id), null)
  })
})

describe('loading on demand', () => {
  test('the renderers, their libraries and the PDF worker are loaded on first use, outside the entry chunk', async () => {
    /** @type {Record<string, { file: string, src?: string, isEntry?: boolean, isDynamicEntry?: boolean, imports?: string[] }>} */
    const manifest = JSON.parse(await readFile(join(harnessDist, '.vite', 'manifest.json'), 'utf8'))
    const [entryKey] = Object.entries(manifest).find(([, chunk]) => chunk.isEntry) ?? []
    assert.ok(entryKey)
    // Everything the entry needs before it runs.
    const eager = new Set()
    const visit = (/** @type {string} */ key) => {
      if (eager.has(key)) return
      eager.add(key)
      for (const next of manifest[key]?.imports ?? []) visit(next)
    }
    visit(entryKey)
    // Each renderer's own module (with the libraries bundled into it) is a dynamic entry.
    for (const module of [
      'node_modules/pdfjs-dist/build/pdf.mjs',
      'src/preview/pdfWorker.ts',
      'node_modules/docx-preview/dist/docx-preview.mjs',
      'src/preview/workbook.ts',
      'src/preview/markdown.ts',
      'node_modules/mediabunny/dist/modules/src/index.js',
      'node_modules/media-chrome/dist/index.js',
    ]) {
      assert.equal(manifest[module]?.isDynamicEntry, true, `${module} is loaded on first use`)
      assert.ok(!eager.has(module), `${module} is not loaded with the entry`)
    }
    const entrySource = await readFile(join(harnessDist, /** @type {string} */ (manifest[entryKey]?.file)), 'utf8')
    for (const marker of ['SheetJS', 'JSZip', 'pdfjsVersion']) assert.ok(!entrySource.includes(marker), `${marker} is not in the entry chunk`)
    const worker = Object.values(manifest).find((chunk) => /pdf\.worker\.min-.*\.mjs$/.test(chunk.file))
    assert.ok(worker, 'the PDF worker is an asset of its own')
    assert.ok((await readdir(join(harnessDist, 'assets', 'pdfjs'))).includes('openjpeg_nowasm_fallback.js'))
  })
})
