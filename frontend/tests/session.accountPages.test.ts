import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import type { Component } from 'vue'
import { toastManager } from '../src/components/toast'
import TsUploadMenu from '../src/files/TsUploadMenu.vue'
import { installI18n } from '../src/i18n'
import FilesPage from '../src/pages/FilesPage.vue'
import SharesPage from '../src/pages/SharesPage.vue'
import TrashPage from '../src/pages/TrashPage.vue'
import { WINDOW_EVENTS } from '../src/platform'
import { SESSION_KEY } from '../src/session'
import { resetErrorReporter, FLUSH_DELAY_MS } from '../src/telemetry/reporter'
import { TRANSFER_KEY } from '../src/transfer'
import { downloadList } from '../src/transfer/downloads'
import { SHUTDOWN_WAIT_MS } from '../src/uploads'
import type { AccountService } from './support/accountService'
import { file, names, strayRequests, wait, world, type World } from './support/accountWork'

// The pages of account A while A switches to B: the files and trash pages mounted as the shell
// mounts them, over the real session, HTTP client, upload queue and desktop adapter, against a
// service with one drive per account. The pages stay up while B signs in in the browser.

const i18n = installI18n('zh-CN')
const ACCOUNT_LEFT = '账号已退出登录，操作未执行'
const UPLOAD_STOPPED = '账号已退出登录，上传已停止'

let wrapper: VueWrapper | undefined
let current: World | undefined

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  vi.spyOn(toastManager, 'add')
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  current?.native.bridge.remove()
  current = undefined
  vi.restoreAllMocks()
  resetErrorReporter()
  for (const task of [...downloadList.tasks]) downloadList.remove(task.id)
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

/** A's world with some rows of A and of B, and the page shown as the shell shows it. */
async function showPage(page: Component, rows: (service: AccountService) => void) {
  const w = await world((_native, service) => rows(service))
  current = w
  wrapper = mount(page, { global: { plugins: [i18n], provide: { [SESSION_KEY as symbol]: w.session, [TRANSFER_KEY as symbol]: w.transfer } }, attachTo: document.body })
  await wait()
  return w
}

/** A starts a switch from the settings (then closed): A has left, B's browser sign-in is under way. */
async function beginSwitch(w: World): Promise<() => Promise<void>> {
  const leaving = w.session.switchAccount()
  await wait(SHUTDOWN_WAIT_MS)
  expect(w.session.user.value).toBeNull()
  return async () => {
    w.signIns[0]!.resolve(w.service.issue('B'))
    await leaving
    await wait()
    expect(w.session.accountId.value).toBe('B')
  }
}

const toasts = () => vi.mocked(toastManager.add).mock.calls.map(([toast]) => [toast.title, toast.description])
const click = async (selector: string) => {
  const element = document.querySelector<HTMLElement>(selector)
  expect(element, selector).not.toBeNull()
  element!.click()
  await wait()
}
const shownRows = (selector: string) => [...document.querySelectorAll(selector)].map((row) => row.textContent ?? '')
/** Requests that changed something in a drive (not the listings, the session's own, nor the quota). */
const changes = (service: AccountService, account: string | null) =>
  service.log.filter((request) => request.account === account && request.method !== 'GET' && !/^\/auth\/|^\/shares\/current$/.test(request.path))

interface PageAction {
  name: string
  page: Component
  rows(service: AccountService): void
  /** Selector of a row shown on the page, and the text of A's row and of B's. */
  row: { selector: string; a: string; b: string }
  /** Opens the action's confirmation on A's page; answers the button that confirms (or acts). */
  open(): Promise<HTMLElement>
  failedTitle: string
  /** Nothing of either account changed. */
  whole(service: AccountService): void
}

const confirmOf = (dialog: string) => document.querySelector<HTMLElement>(`[data-dialog="${dialog}"] [data-action="confirm"]`)!

/** An action on A's trash page; B has a trash of its own. */
const trashAction = (name: string, failedTitle: string, open: () => Promise<HTMLElement>): PageAction => ({
  name,
  page: TrashPage,
  rows(service) {
    service.addNode({ owner: 'A', name: 'a-old.txt', type: 'FILE', parentId: null, size: '6', trashed: true })
    service.addNode({ owner: 'B', name: 'b-kept.txt', type: 'FILE', parentId: null, size: '6', trashed: true })
  },
  row: { selector: '[data-trash-row]', a: 'a-old.txt', b: 'b-kept.txt' },
  open,
  failedTitle,
  whole(service) {
    expect(service.trash('A')).toEqual(['a-old.txt'])
    expect(service.trash('B')).toEqual(['b-kept.txt'])
  },
})

const actions: PageAction[] = [
  trashAction('"Empty trash"', '彻底删除失败', async () => {
    await click('[data-action="empty-trash"]')
    return confirmOf('purge')
  }),
  trashAction('"Purge selected"', '彻底删除失败', async () => {
    await click('[data-trash-row] input[type="checkbox"]')
    await click('[data-action="purge-selected"]')
    return confirmOf('purge')
  }),
  trashAction('a restore', '还原失败', async () => document.querySelector<HTMLElement>('[data-trash-row] [data-action="restore"]')!),
  {
    name: '"New folder"',
    page: FilesPage,
    rows(service) {
      service.addNode({ owner: 'A', name: 'a-doc.txt', type: 'FILE', parentId: null, size: '6', mimeType: 'text/plain', preview: null })
      service.addNode({ owner: 'B', name: 'b-doc.txt', type: 'FILE', parentId: null, size: '6', mimeType: 'text/plain', preview: null })
    },
    row: { selector: '[data-files-view] [data-node-id]', a: 'a-doc.txt', b: 'b-doc.txt' },
    async open() {
      await click('[data-action="new-folder"]')
      const input = document.querySelector<HTMLInputElement>('[data-dialog="new-folder"] input')!
      input.value = 'A folder'
      input.dispatchEvent(new Event('input'))
      await wait()
      return confirmOf('new-folder')
    },
    failedTitle: '创建失败',
    whole(service) {
      expect(names(service, 'A')).toEqual(['a-doc.txt'])
      expect(names(service, 'B')).toEqual(['b-doc.txt'])
    },
  },
  {
    name: 'a revoke',
    page: SharesPage,
    rows(service) {
      for (const owner of ['A', 'B']) service.addShare(owner, service.addNode({ owner, name: `${owner.toLowerCase()}-shared.txt`, type: 'FILE', parentId: null, size: '6' }))
    },
    row: { selector: '[data-share-row]', a: 'a-shared.txt', b: 'b-shared.txt' },
    async open() {
      await click('[data-share-row="a-shared.txt"] [data-action="revoke"]')
      return confirmOf('revoke')
    },
    failedTitle: '撤销分享失败',
    whole(service) {
      expect(service.shares('A')).toEqual([['a-shared.txt', 'ACTIVE']])
      expect(service.shares('B')).toEqual([['b-shared.txt', 'ACTIVE']])
    },
  },
]

describe.each(actions)("$name on A's page, opened during a switch", (action) => {
  it('confirmed before B signs in: refused with a message, nothing sent', async () => {
    const w = await showPage(action.page, action.rows)
    expect(shownRows(action.row.selector).join()).toContain(action.row.a)
    const signInB = await beginSwitch(w)
    const confirm = await action.open()
    confirm.click()
    await wait()

    expect(toasts()).toContainEqual([action.failedTitle, ACCOUNT_LEFT])
    expect(changes(w.service, 'A')).toEqual([])
    expect(changes(w.service, null)).toEqual([])
    // A's rows stay shown until the next account signs in.
    expect(shownRows(action.row.selector).join()).toContain(action.row.a)
    await signInB()
    expect(changes(w.service, 'B')).toEqual([])
    action.whole(w.service)
  })

  it("confirmed after B signed in: the page is B's, and the confirmation reaches nobody", async () => {
    const w = await showPage(action.page, action.rows)
    const signInB = await beginSwitch(w)
    const confirm = await action.open()
    await signInB()
    await wait(FLUSH_DELAY_MS)
    const stillShown = confirm.isConnected
    // The user confirms (or a click still lands on the confirmation): it acts for A's ended
    // session, refused, never sent as B.
    confirm.click()
    await wait()

    action.whole(w.service)
    expect(changes(w.service, 'B')).toEqual([])
    expect(changes(w.service, 'A')).toEqual([])
    // The page was built anew for B: B's rows, A's confirmation gone with A's page.
    expect(stillShown).toBe(false)
    expect(shownRows(action.row.selector).join()).toContain(action.row.b)
    expect(shownRows(action.row.selector).join()).not.toContain(action.row.a)
  })
})

describe("A's files page while nobody is signed in (a switch waiting for B's browser sign-in)", () => {
  const filesRows = (service: AccountService) => {
    service.addNode({ owner: 'A', name: 'a-doc.txt', type: 'FILE', parentId: null, size: '6', mimeType: 'text/plain', preview: null })
  }

  it.each([
    {
      name: 'a drop',
      async begin(w: World) {
        w.native.bridge.emit(WINDOW_EVENTS.dragDrop, { paths: ['/home/a/dir'] })
        await wait()
      },
      command: 'scan_upload_paths',
      answer: (w: World) => ({ files: [{ ...w.native.fileInfo('/home/a/dir/d.bin'), relativePath: ['dir', 'd.bin'] }], directories: [['dir']] }),
    },
    {
      name: 'a pick',
      async begin() {
        wrapper!.findComponent(TsUploadMenu).vm.$emit('files')
        await wait()
      },
      command: 'plugin:dialog|open',
      answer: () => ['/home/a/dir/d.bin'],
    },
  ])('$name is refused at once with a message; an answer after B signed in uploads nothing', async (row) => {
    const w = await showPage(FilesPage, filesRows)
    file(w.native, '/home/a/dir/d.bin')
    const asked = w.native.hold(row.command)
    const signInB = await beginSwitch(w)
    await row.begin(w)
    await signInB()
    // Whatever of it was under way answers now, while B is signed in.
    let answered = false
    void asked.arrived.then(() => {
      answered = true
      asked.answer(row.answer(w))
    })
    await wait(60_000)

    expect(answered).toBe(false)
    expect(w.native.bridge.commands(row.command)).toEqual([])
    expect(w.service.drive('B')).toEqual([])
    expect(w.native.records.size).toBe(0)
    expect(w.session.uploads.tasks).toEqual([])
    expect(strayRequests(w.service).filter((request) => request.method !== 'GET' && request.path !== '/shares/current')).toEqual([])
    // Told at once, while A's page was still shown; nothing more after.
    expect(toasts()).toEqual([[UPLOAD_STOPPED, undefined]])
  })
})

describe('"generate preview" on A\'s files page during a switch', () => {
  it('is refused with a message; nothing is sent, for A or for B', async () => {
    const w = await showPage(FilesPage, (service) => {
      service.addNode({ owner: 'A', name: 'a-pic.png', type: 'FILE', parentId: null, size: '6', mimeType: 'image/png', preview: { v: 1, status: 'failed' } })
    })
    const signInB = await beginSwitch(w)
    await click('[data-node="a-pic.png"] [data-action="generate-preview"]')
    await wait()

    expect(toasts()).toEqual([
      ['正在生成预览…', 'a-pic.png'],
      ['未能生成预览', ACCOUNT_LEFT],
    ])
    await signInB()
    await wait(60_000)
    expect(w.service.log.filter((request) => /\/preview|access-url/.test(request.path))).toEqual([])
    expect(w.native.bridge.commands('download_preview_source')).toEqual([])
  })
})

describe("a download clicked on A's files page while A's sign-out waits", () => {
  it('is refused with a message before the save dialog; nothing of it runs after B signed in', async () => {
    const w = await showPage(FilesPage, (service) => void service.addNode({ owner: 'A', name: 'doc.pdf', type: 'FILE', parentId: null, size: '6' }))
    const run = w.native.hold('download_file')
    // The sign-out waits for the service's answer to the logout; the page is still shown.
    const logoutAnswer = w.service.hold('POST', /^\/auth\/logout$/)
    const leaving = w.session.logout()
    await logoutAnswer.arrived
    await click('[data-node="doc.pdf"] [data-action="download"]')

    expect(w.native.bridge.commands('plugin:dialog|save')).toEqual([])
    expect(toasts()).toEqual([['下载失败', ACCOUNT_LEFT]])
    logoutAnswer.release()
    await leaving
    const signingIn = w.session.loginWithQuillmere()
    w.signIns[0]!.resolve(w.service.issue('B'))
    await signingIn
    // Had it run, its address would expire now, with B signed in.
    let ran = false
    void run.arrived.then(() => {
      ran = true
      run.fail('DOWNLOAD_URL_EXPIRED')
    })
    await wait(60_000 + FLUSH_DELAY_MS)

    expect(ran).toBe(false)
    expect(w.service.log.filter((request) => /download-url$/.test(request.path))).toEqual([])
    expect(strayRequests(w.service).filter((request) => request.method !== 'GET' && request.path !== '/shares/current')).toEqual([])
    // The refusal is no fault of the program: nothing is reported, in anybody's name.
    expect(w.service.reports).toEqual([])
  })
})
