import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { fileIconKind, pageNumbers, useRefreshCooldown } from '../src/lists'

describe('pageNumbers', () => {
  it.each([
    [1, 1, [1]],
    [1, 2, [1, 2]],
    [5, 10, [1, 'gap', 4, 5, 6, 'gap', 10]],
    [3, 10, [1, 2, 3, 4, 'gap', 10]],
    [1, 10, [1, 2, 'gap', 10]],
    [10, 10, [1, 'gap', 9, 10]],
    [4, 7, [1, 2, 3, 4, 5, 6, 7]],
    [2, 3, [1, 2, 3]],
  ])('page %i of %i', (page, pages, expected) => {
    expect(pageNumbers(page, pages)).toEqual(expected)
  })
})

describe('fileIconKind', () => {
  it.each([
    ['FOLDER', 'photos.zip', 'image/png', 'folder'],
    ['FILE', 'a.bin', 'image/webp', 'image'],
    ['FILE', 'a.bin', 'video/mp4', 'video'],
    ['FILE', 'a.bin', 'audio/flac', 'audio'],
    ['FILE', 'movie.mp4', 'text/plain', 'document'],
    ['FILE', 'a', 'application/pdf', 'document'],
    ['FILE', 'a', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'document'],
    ['FILE', 'a', 'application/vnd.ms-powerpoint', 'document'],
    ['FILE', 'a', 'application/x-7z-compressed', 'archive'],
    ['FILE', 'a', 'application/gzip', 'archive'],
    ['FILE', 'a', 'application/json', 'code'],
    ['FILE', 'a', 'application/x-sh', 'code'],
    ['FILE', 'BACKUP.ZIP', 'application/octet-stream', 'archive'],
    ['FILE', 'clip.MOV', null, 'video'],
    ['FILE', 'song.mp3', undefined, 'audio'],
    ['FILE', 'main.ts', '', 'code'],
    ['FILE', 'archive.tar.rar', '', 'archive'],
    ['FILE', 'json', '', 'code'], // no dot: the whole name is the extension
    ['FILE', 'notes.docx', '', 'file'],
    ['FILE', 'README', 'application/octet-stream', 'file'],
  ])('%s %s %s → %s', (type, name, mime, expected) => {
    expect(fileIconKind(type, name, mime)).toBe(expected)
  })
})

describe('useRefreshCooldown', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('counts five seconds down and refuses a second start meanwhile', async () => {
    const scope = effectScope()
    const cooldown = scope.run(() => useRefreshCooldown())!
    expect([cooldown.seconds.value, cooldown.refreshing.value]).toEqual([0, false])
    expect(cooldown.start()).toBe(true)
    expect([cooldown.seconds.value, cooldown.refreshing.value]).toEqual([5, true])
    await vi.advanceTimersByTimeAsync(1000)
    expect(cooldown.seconds.value).toBe(4)
    await vi.advanceTimersByTimeAsync(3000)
    expect(cooldown.start()).toBe(false)
    expect(cooldown.seconds.value).toBe(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect([cooldown.seconds.value, cooldown.refreshing.value]).toEqual([0, false])
    expect(vi.getTimerCount()).toBe(0)
    expect(cooldown.start()).toBe(true)
    scope.stop()
  })

  it('takes another length and stops its timer when its owner goes', async () => {
    const scope = effectScope()
    const cooldown = scope.run(() => useRefreshCooldown(2))!
    cooldown.start()
    expect(cooldown.seconds.value).toBe(2)
    scope.stop()
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(5000)
    expect(cooldown.seconds.value).toBe(2)
  })
})
