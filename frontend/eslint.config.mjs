// ESLint for the front end: the recommended JavaScript, TypeScript and Vue rules. Formatting is prettier's
// (npm run format); nothing here is about layout.
import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'
import tseslint from 'typescript-eslint'

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**', 'public/**', 'e2e/.preview-dist/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      // Layout belongs to prettier; these template rules would fight it.
      ...pluginVue.configs['flat/recommended'].reduce((off, config) => ({ ...off, ...offLayoutRules(config.rules) }), {}),
      // Unused names are already errors of the TypeScript compiler (noUnusedLocals, noUnusedParameters).
      '@typescript-eslint/no-unused-vars': 'off',
      // An optional prop typed in TypeScript is undefined when absent, and the components rely on that.
      'vue/require-default-prop': 'off',
    },
  },
  {
    files: ['tests/**', 'e2e/**'],
    rules: {
      // Tests reach into mounted components' instances, which the test utilities leave untyped.
      '@typescript-eslint/no-explicit-any': 'off',
      // Tests define the small host components they mount beside the cases that use them.
      'vue/one-component-per-file': 'off',
    },
  },
)

function offLayoutRules(rules = {}) {
  const layout = Object.keys(rules).filter((name) => /^vue\/(html-|max-attributes-per-line|singleline-html-element|multiline-html-element|first-attribute-linebreak)/.test(name))
  return Object.fromEntries(layout.map((name) => [name, 'off']))
}
