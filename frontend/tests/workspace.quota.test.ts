import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { installI18n } from '../src/i18n'
import { byteCount, quotaView, type OrganizationQuota, type QuotaBarInput } from '../src/workspace/quota'
import TsQuotaBar from '../src/workspace/TsQuotaBar.vue'

const GiB = 1024n ** 3n
const TiB = 1024n ** 4n
const text = (value: bigint) => value.toString()

function input(changes: Partial<QuotaBarInput> = {}): QuotaBarInput {
  return { used: '0', reserved: '0', quota: text(10n * GiB), over: '0', organization: null, ...changes }
}

function organization(changes: Partial<OrganizationQuota> = {}): OrganizationQuota {
  return {
    name: '星河影业',
    frozen: false,
    poolQuotaBytes: text(100n * GiB),
    poolUsedBytes: text(40n * GiB),
    poolOverBytes: '0',
    myPoolBytes: '0',
    ...changes,
  }
}

describe('quotaView', () => {
  it.each([
    ['9 GiB of 10', text(9n * GiB), '0', 90, 'danger'],
    ['7.5 GiB of 10', text((15n * GiB) / 2n), '0', 75, 'amber'],
    ['7 GiB used + 0.5 GiB reserved', text(7n * GiB), text(GiB / 2n), 75, 'amber'],
    ['1 GiB of 10', text(GiB), '0', 10, 'gradient'],
    ['nothing used', '0', '0', 0, 'gradient'],
    ['more than the quota', text(12n * GiB), '0', 100, 'danger'],
  ])('%s: bar and colour', (_, used, reserved, percent, tone) => {
    const view = quotaView(input({ used, reserved }))
    expect(view.personal).toMatchObject({ kind: 'bar', percent, tone })
  })

  it('writes used / quota without the reserved part, and the reservation on its own line', () => {
    const view = quotaView(input({ used: text(GiB), reserved: text(GiB / 2n) }))
    expect(view.personal).toMatchObject({ used: '1.0 GB', quota: '10.0 GB' })
    expect(view.pending).toBe('512 MB')
    expect(quotaView(input()).pending).toBeNull()
  })

  it.each([
    ['anything used', '1', 100],
    ['nothing used', '0', 0],
  ])('without a quota and %s, the bar is at %i %%', (_, used, percent) => {
    expect(quotaView(input({ quota: '0', used })).personal).toMatchObject({ kind: 'bar', percent })
  })

  it('with an organisation and no quota of its own: the warning instead of a bar, and no pool line', () => {
    const view = quotaView(input({ quota: '0', used: text(GiB), organization: organization() }))
    expect(view.personal).toEqual({ kind: 'noOwn' })
    expect(view.notice).toBeNull()
  })

  it('shows only the over-quota line when over, even with a frozen organisation', () => {
    const view = quotaView(input({ used: text(11n * GiB), over: text(GiB), organization: organization({ frozen: true }) }))
    expect(view.notice).toEqual({ key: 'quota.over', size: '1.0 GB', tone: 'danger' })
    expect(view.personal).toMatchObject({ tone: 'danger' })
  })

  it('under a frozen organisation: the restriction under the personal bar and the frozen pool', () => {
    const view = quotaView(input({ used: text(GiB), organization: organization({ frozen: true, poolOverBytes: text(GiB) }) }))
    expect(view.notice).toEqual({ key: 'quota.frozenRestrict', tone: 'danger' })
    expect(view.personal).toMatchObject({ tone: 'gradient', percent: 10 })
    expect(view.pool).toMatchObject({ state: 'frozen', tone: 'danger' })
  })

  it('tells that new files go to the pool once the own quota is used up', () => {
    const view = quotaView(input({ used: text(9n * GiB), reserved: text(GiB), organization: organization() }))
    expect(view.notice).toEqual({ key: 'quota.toPool', tone: 'muted' })
    expect(view.personal).toMatchObject({ percent: 100, tone: 'gradient' })
    expect(quotaView(input({ used: text(9n * GiB), organization: organization() })).notice).toBeNull()
  })

  it.each([
    ['in debt', { poolOverBytes: '1' }, 'debt', 'danger'],
    ['full', { poolUsedBytes: text(100n * GiB) }, 'full', 'amber'],
    ['without a pool quota', { poolQuotaBytes: '0', poolUsedBytes: '0' }, 'full', 'amber'],
    ['with room', {}, null, 'gradient'],
  ] as const)('a pool %s', (_, changes, state, tone) => {
    expect(quotaView(input({ organization: organization(changes) })).pool).toMatchObject({ state, tone })
  })

  it('shows the pool bar, its texts and the user’s share', () => {
    const pool = quotaView(input({ organization: organization({ myPoolBytes: text(3n * GiB) }) })).pool
    expect(pool).toEqual({ name: '星河影业', percent: 40, tone: 'gradient', used: '40.0 GB', quota: '100 GB', mine: '3.0 GB', state: null })
    expect(quotaView(input({ organization: organization({ poolQuotaBytes: '0' }) })).pool?.percent).toBe(100)
  })

  it('formats terabyte counts and compares counts beyond 2^53 exactly', () => {
    const quota = 5000n * TiB // 5 497 558 138 880 000 bytes
    const view = quotaView(input({ quota: text(quota), used: text(1536n * GiB) }))
    expect(view.personal).toMatchObject({ used: '1.5 TB', quota: '5000 TB' })

    // One byte short of the quota: as floating point both are 2^53, so a float comparison would say "used up".
    const big = 2n ** 53n + 1n
    const exact = quotaView(input({ quota: text(big), used: text(big - 1n), organization: organization() }))
    expect(exact.notice).toBeNull()
    const full = quotaView(input({ quota: text(big), used: text(big), organization: organization() }))
    expect(full.notice).toEqual({ key: 'quota.toPool', tone: 'muted' })
    expect(quotaView(input({ over: '9007199254740993' })).notice).toEqual({ key: 'quota.over', size: '8192 TB', tone: 'danger' })
  })

  it.each([
    ['12', 12n],
    [' 7 ', 7n],
    ['-3', -3n],
    ['1.5', 0n],
    ['1e3', 0n],
    ['', 0n],
    [null, 0n],
    [undefined, 0n],
    [42, 42n],
    [2 ** 60, 0n],
  ])('byteCount(%j) is %s', (value, expected) => {
    expect(byteCount(value)).toBe(expected)
  })
})

describe('TsQuotaBar', () => {
  let wrapper: VueWrapper<any> | undefined
  afterEach(() => wrapper?.unmount())

  function render(props: QuotaBarInput, locale: 'zh-CN' | 'en' = 'zh-CN') {
    wrapper = mount(TsQuotaBar, { props, global: { plugins: [installI18n(locale)] } })
    return wrapper
  }

  it('draws a personal bar with its colour, text and reservation', () => {
    const w = render(input({ used: text(9n * GiB), reserved: text(GiB / 4n) }))
    const fill = w.get('[data-quota-fill]')
    expect(fill.attributes('data-tone')).toBe('danger')
    expect(fill.attributes('style')).toContain('width: 92.5%')
    expect(w.get('[data-quota-text]').text()).toBe('9.0 GB / 10.0 GB')
    expect(w.get('[data-quota-pending]').text()).toBe('上传中预留 256 MB')
    expect(w.text()).toContain('存储空间')
    expect(w.find('[data-quota-pool]').exists()).toBe(false)
  })

  it('draws the organisation: no own quota, and the frozen pool with the user’s share', () => {
    const w = render(input({ quota: '0', organization: organization({ frozen: true, myPoolBytes: text(2n * GiB) }) }))
    expect(w.get('[data-quota-no-own]').text()).toBe('无自有配额\n扩容需联系企业主/组织')
    expect(w.get('[data-quota-notice]').text()).toBe('企业空间已冻结，新上传受限')
    const pool = w.get('[data-quota-pool]')
    expect(pool.text()).toContain('企业共享池')
    expect(pool.text()).toContain('星河影业')
    expect(pool.get('[data-quota-text]').text()).toBe('40.0 GB / 100 GB · 我占用 2.0 GB')
    expect(pool.get('[data-pool-state]').text()).toBe('企业空间已冻结')
    expect(pool.get('[data-quota-fill]').attributes('data-tone')).toBe('danger')
  })

  it('shows the over-quota line in English', () => {
    const w = render(input({ used: text(12n * GiB), over: text(2n * GiB) }), 'en')
    expect(w.get('[data-quota-notice="quota.over"]').text()).toBe('Over quota by 2.0 GB')
  })
})
