export type PageSlot = number | 'gap'

/**
 * The page buttons for page `page` of `pages`: the first, the last and the neighbours of the
 * current page; a hole of one page is filled with that page, a longer one becomes a gap.
 * (5 of 10: 1 … 4 5 6 … 10; 3 of 10: 1 2 3 4 … 10.)
 */
export function pageNumbers(page: number, pages: number): PageSlot[] {
  const wanted = [...new Set([1, pages, page - 1, page, page + 1])].filter((n) => n >= 1 && n <= pages).sort((a, b) => a - b)
  const slots: PageSlot[] = []
  let previous = 0
  for (const n of wanted) {
    if (previous > 0 && n - previous === 2) slots.push(previous + 1)
    else if (previous > 0 && n - previous > 2) slots.push('gap')
    slots.push(n)
    previous = n
  }
  return slots
}
