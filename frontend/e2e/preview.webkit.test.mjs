// The preview viewers and preview generation in WebKitGTK (the program's engine) under Xvfb:
// the same test page, files and stand-in as the Chromium runs, with the native side reached
// over HTTP. Skipped where WebKitWebDriver, its MiniBrowser or Xvfb is missing.
import { after, afterEach, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { makeFixtures } from './fixtures.mjs'
import { ARTIFACTS, useSuite } from './suite.mjs'
import { buildPreviewHarness, HARNESS_PATH } from './buildHarness.mjs'
import { startWebKit, webkitAvailable } from './webkit.mjs'
import { makeLyingPictures, TRUE_SIDE } from './lyingPictures.mjs'

const available = await webkitAvailable()

/** @type {Awaited<ReturnType<typeof startWebKit>>} */ let webkit
/** @type {Awaited<ReturnType<typeof makeFixtures>>} */ let made
/** @type {import('./fixtures.mjs').Fixture[]} */ let lying

// The page talks to the stand-in's own port (no browser routing here) and the fake program.
const suite = useSuite({
  enabled: available,
  browser: false,
  native: true,
  root: buildPreviewHarness,
  serviceOrigins: ({ service, native }) => [service.addresses.origin, /** @type {NonNullable<typeof native>} */ (native).mediaOrigin],
})

/**
 * A script body that runs `condition` (a function body over the script's arguments) every
 * 100 ms until it answers something truthy, or 20 s have passed.
 * @param {string} condition
 */
const poll = (condition) => `
const done = arguments[arguments.length - 1]
const args = Array.prototype.slice.call(arguments, 0, -1)
const check = function () { ${condition} }
const until = Date.now() + 20000
;(function tick() {
  let result = null
  try { result = check.apply(null, args) } catch (error) { result = null }
  if (result) return done(result)
  if (Date.now() > until) return done({ timedOut: true })
  setTimeout(tick, 100)
})()`

/** Runs a harness operation that returns a promise. @param {string} call */
const harness = (call) => `
const done = arguments[arguments.length - 1]
const args = Array.prototype.slice.call(arguments, 0, -1)
Promise.resolve(window.__previewHarness.${call}).then((value) => done({ value }), (error) => done({ error: String(error && error.message || error) }))`

/** What each viewer shows, checked in the page (or in its document frame): shared with the whole-program test. */
const SHOWN = /** @type {Record<string, { page?: string, frame?: string, expect: unknown }>} */ (
  JSON.parse(await readFile(new URL('./viewer-checks.json', import.meta.url), 'utf8'))
)

before(async () => {
  if (!available) return
  made = await makeFixtures()
  lying = await makeLyingPictures(made.folder)
  webkit = await startWebKit()
})

after(async () => {
  await webkit?.close()
  await made?.cleanup()
})

afterEach(async () => {
  if (!webkit) return
  await webkit.frame(null)
  const violations = await webkit.execute('return window.__previewHarness ? window.__previewHarness.violations() : []')
  assert.deepEqual(violations, [], 'no policy violations in the page')
})

/**
 * The engine's own size of a picture, from an image element that is never drawn: no pixels are
 * decoded for a JPEG, PNG or GIF, while an AVIF is decoded as it loads.
 * @param {Buffer} bytes @param {string} mimeType
 */
const engineSizeOf = (bytes, mimeType) =>
  webkit.executeAsync(
    `const done = arguments[1]; const image = new Image(); image.onload = () => done([image.naturalWidth, image.naturalHeight]); image.onerror = () => done('error'); image.src = arguments[0]`,
    [`data:${mimeType};base64,${bytes.toString('base64')}`],
  )

/** A fresh, signed-in harness page. */
async function openHarness() {
  await suite.service.reset({ edition: 'cn' })
  const session = /** @type {{ accessToken: string, refreshToken: string }} */ (await suite.service.hook('POST', '/sessions', { user: 'test' }))
  const query = new URLSearchParams({
    api: `${suite.service.addresses.origin}/v1`,
    invoke: suite.native.invokeBase,
    media: suite.native.mediaBase,
    access: session.accessToken,
    refresh: session.refreshToken,
  })
  await webkit.navigate(`${suite.pages.origin}${HARNESS_PATH}?${query}`)
  const ready = await webkit.executeAsync(poll('return Boolean(window.__previewHarness)'))
  assert.equal(ready, true)
}

/** @param {string} key */
const fixture = (key) => {
  const found = made.fixtures.find((item) => item.key === key)
  if (!found) throw new Error(`no fixture ${key}`)
  return found
}

/** @param {import('./fixtures.mjs').Fixture} item */
async function store(item) {
  const query = new URLSearchParams({ name: item.name, mimeType: item.mimeType })
  return /** @type {{ id: string, name: string }} */ (await suite.service.hook('POST', `/users/test/files?${query}`, item.bytes))
}

/** @param {{ id: string, name: string }} entry @param {string} key @param {string} shot */
async function showAndCheck(entry, key, shot) {
  await webkit.execute('window.__previewHarness.show(arguments[0], arguments[1].id)', [[entry], entry])
  const settled = await webkit.executeAsync(
    poll(
      `const panel = document.querySelector('[data-preview-dialog]'); if (!panel || document.querySelector('[data-preview-loading]')) return null; return { failure: panel.querySelector('[data-preview-failure]') ? panel.querySelector('[data-preview-failure]').getAttribute('data-preview-failure') : 'none' }`,
    ),
  )
  assert.deepEqual(settled, { failure: 'none' }, `${entry.name} opened without the failure panel`)
  const check = SHOWN[key]
  if (check.page) {
    assert.deepEqual(await webkit.executeAsync(poll(check.page)), check.expect)
  } else {
    const found = await webkit.executeAsync(
      poll(
        `const f = document.querySelector('iframe[title="' + args[0] + '"]'); return f && f.getAttribute('sandbox') === 'allow-popups allow-popups-to-escape-sandbox' ? true : null`,
      ),
      [entry.name],
    )
    assert.equal(found, true)
    await webkit.frame(await webkit.find(`iframe[title="${entry.name}"]`))
    assert.deepEqual(await webkit.executeAsync(poll(/** @type {string} */ (check.frame))), check.expect)
    await webkit.frame(null)
  }
  // WebKitGTK's snapshot can lag the page by a few hundred milliseconds.
  await new Promise((resolve) => setTimeout(resolve, 700))
  await writeFile(join(ARTIFACTS, `${shot}.png`), await webkit.screenshot())
}

describe('preview viewers in WebKitGTK', { skip: !available && 'WebKitWebDriver, MiniBrowser or Xvfb missing' }, () => {
  for (const key of Object.keys(SHOWN)) {
    test(`${key} from the service`, async () => {
      await openHarness()
      await showAndCheck(await store(fixture(key)), key, `webkit-preview-${key}-service`)
    })

    test(`${key} from a local file`, async () => {
      await openHarness()
      const item = fixture(key)
      const entry = { id: `local-${key}`, name: item.name, size: item.bytes.length, mimeType: item.mimeType, type: 'FILE', localPath: item.path }
      await showAndCheck(entry, key, `webkit-preview-${key}-local`)
    })
  }
})

describe('preview generation in WebKitGTK', { skip: !available && 'WebKitWebDriver, MiniBrowser or Xvfb missing' }, () => {
  test('pictures fall back to JPEG where the canvas cannot encode WebP', async () => {
    await openHarness()
    const stored = await store(fixture('png'))
    const answer = await webkit.executeAsync(harness('generateImage(args[0], args[1])'), [stored.id, fixture('png').path])
    assert.equal(answer.error, undefined)
    const record = answer.value.preview
    assert.equal(record.status, 'ready')
    assert.deepEqual([record.list.width, record.list.height, record.preview.width, record.preview.height], [96, 96, 400, 250])
    const types = suite.native.calls
      .filter((call) => call.command === 'put_object_bytes')
      .slice(-2)
      .map((call) => /** @type {any} */ (call.args).headers['x-content-type'])
    const webp = await webkit.executeAsync(`const done = arguments[0]; const c = document.createElement('canvas'); c.toBlob((b) => done(b && b.type), 'image/webp', 0.75)`)
    console.log(`# WebKitGTK canvas WebP encoding: ${webp === 'image/webp'}; thumbnails stored as ${types.join(', ')}`)
    assert.deepEqual(types, webp === 'image/webp' ? ['image/webp', 'image/webp'] : ['image/jpeg', 'image/jpeg'])
  })

  test('a video gets a poster and a sprite, and a clip only where an H.264 encoder exists', async () => {
    await openHarness()
    const stored = await store(fixture('mp4'))
    const answer = await webkit.executeAsync(harness('generateVideo(args[0], args[1])'), [stored.id, fixture('mp4').path])
    assert.equal(answer.error, undefined)
    const record = answer.value.preview
    assert.deepEqual([record.video.poster.width, record.video.poster.height], [640, 360])
    assert.deepEqual([record.video.sprite.width, record.video.sprite.columns], [1280, 8])
    const encoders = await webkit.executeAsync(`
      const done = arguments[0]
      const out = {}
      ;(async () => {
        for (const codec of ['avc1.42001f', 'avc1.640028', 'vp8', 'vp09.00.10.08', 'av01.0.04M.08']) {
          try { out[codec] = (await VideoEncoder.isConfigSupported({ codec, width: 480, height: 270, bitrate: 300000, framerate: 15 })).supported } catch (e) { out[codec] = String(e) }
        }
        return out
      })().then(done, (e) => done(String(e)))`)
    console.log(`# WebKitGTK VideoEncoder support: ${JSON.stringify(encoders)}; clip: ${record.video.clip ? 'made' : 'none'}; status ${record.status}`)
    const avc = encoders['avc1.42001f'] === true || encoders['avc1.640028'] === true
    assert.equal(Boolean(record.video.clip), avc)
    assert.equal(record.status, avc ? 'ready' : 'partial')

    // The player shows the generated poster and scrubs with the sprite.
    await showAndCheck(answer.value, 'mp4', 'webkit-preview-video-generated')
    const poster = await webkit.execute(`return document.querySelector('[data-viewer="video"] video').getAttribute('poster')`)
    assert.equal(poster, record.video.poster.url)
  })

  test('AVIFs made by real tools get thumbnails of the size the engine shows them at', async () => {
    await openHarness()
    // Committed beside the unit tests, which read their sizes: two animations of three 320 x 240
    // frames, and a 64 x 48 picture with a quarter turn (which this engine does not apply).
    for (const name of ['animated-avifenc.avif', 'animated-ffmpeg.avif', 'turned-avifenc.avif']) {
      const bytes = await readFile(new URL(`../tests/fixtures/${name}`, import.meta.url))
      const path = join(made.folder, `local-${name}`)
      await writeFile(path, bytes)
      const engineSize = await engineSizeOf(bytes, 'image/avif')
      const stored = await store({ key: name, name, mimeType: 'image/avif', bytes, path })
      const answer = await webkit.executeAsync(harness('generateImage(args[0], args[1])'), [stored.id, path])
      assert.equal(answer.error, undefined, name)
      const record = answer.value.preview
      // Each is at most 400 pixels on its longer side: the preview keeps the engine's size.
      assert.deepEqual([record.status, record.list.width, record.list.height, [record.preview.width, record.preview.height]], ['ready', 96, 96, engineSize], name)
    }
  })

  test('a picture whose first header understates its size is never decoded', async () => {
    await openHarness()
    // Every decode asked for is counted and refused: a picture let through fails here, without the
    // gigabytes its real decode would take.
    await webkit.execute(`window.createImageBitmap = function () { window.__decodesAsked += 1; return Promise.reject(new DOMException('refused', 'InvalidStateError')) }`)
    const seen = []
    for (const item of lying) {
      const engineSize = await engineSizeOf(item.bytes, item.mimeType)
      await webkit.execute('window.__decodesAsked = 0')
      const stored = await store(item)
      const answer = await webkit.executeAsync(harness('generateImage(args[0], args[1])'), [stored.id, item.path])
      seen.push({ name: item.name, engineSize, failure: answer.error, decodesAsked: await webkit.execute('return window.__decodesAsked') })
    }
    const failure = '源图无法解码生成预览（格式或分辨率超出限制）'
    assert.deepEqual(
      seen,
      lying.map((item) => ({ name: item.name, engineSize: [TRUE_SIDE, TRUE_SIDE], failure, decodesAsked: 0 })),
    )
  })
})
