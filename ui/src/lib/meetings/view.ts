/** What the core asks the meeting prompt to show: built by the meetings store, drawn by the prompt page. */
export interface PromptView {
  key: string;
  head: string;
  title: string;
  neverLabel: string | null;
  starting: boolean;
  error: string | null;
  timeoutMs: number | null;
}
