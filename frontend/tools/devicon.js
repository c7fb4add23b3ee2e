// The icon font ships in four forms; the page needs only one. Rewriting the package's
// @font-face keeps the WOFF face and drops the others from the bundle (and so from the
// program, which embeds the bundle).
const fontFace = /@font-face\s*\{[^}]*\}/

export function deviconWoffOnly() {
  return {
    name: 'vorn-devicon-woff-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]devicon[\\/]devicon(\.min)?\.css$/.test(id.split('?')[0])) return null
      if (!fontFace.test(code)) throw new Error('devicon stylesheet has no @font-face to rewrite')
      const woffOnly =
        '@font-face{font-family:"devicon";src:url("./fonts/devicon.woff") format("woff");' +
        'font-weight:normal;font-style:normal;font-display:block}'
      return { code: code.replace(fontFace, woffOnly), map: null }
    },
  }
}
